// Throughput of the stream decoder and the writer, beside Qt's own one-shot parser.
// Prints Google Benchmark's table, then the ratios that matter twice: measured in this
// process, where each benchmark reuses the memory the ones before it freed, and with each
// side of a ratio in a fresh process of its own (NUVRA_BENCH_ONE=1 runs one that way).

#include "connection/stream_decoder.h"
#include "connection/wire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <benchmark/benchmark.h>
#include <cstdio>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <map>
#include <optional>
#include <string>

using namespace nuvra::connection;

namespace {

const QList<QByteArray>& small_messages() {
    static const QList<QByteArray> messages = [] {
        QList<QByteArray> out;
        for (int i = 0; i < 100000; ++i) {
            out << write({{"type", "message"},
                          {"sender", QStringLiteral("user_%1").arg(i % 50)},
                          {"content", QStringLiteral("你好，这是第 %1 条消息 😀").arg(i)},
                          {"timestamp", "12:34:56"}});
        }
        return out;
    }();
    return messages;
}

const QByteArray& joined_messages() {
    static const QByteArray all = small_messages().join();
    return all;
}

const QByteArray& big_user_list() {
    static const QByteArray bytes = [] {
        QJsonArray users;
        qsizetype size = 0;
        for (int i = 0; size < 8 * 1024 * 1024; ++i) {
            const QString name = QStringLiteral("用户_%1_abcdefghij").arg(i);
            size += name.toUtf8().size() + 4;
            users.append(name);
        }
        return write({{"type", "user_list"}, {"users", users}});
    }();
    return bytes;
}

void BM_DecoderSmallMessages(benchmark::State& state) {
    const QByteArray& all = joined_messages();
    for (auto _ : state) {
        StreamDecoder d;
        int objects = 0;
        d.feed(all, [&](QJsonValue&& v) { objects += v.toObject().size() > 0; });
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(state.iterations() * all.size());
}
BENCHMARK(BM_DecoderSmallMessages)->Unit(benchmark::kMillisecond);

void BM_QtFromJsonOneByOne(benchmark::State& state) {
    const auto& messages = small_messages();
    for (auto _ : state) {
        int objects = 0;
        for (const QByteArray& m : messages)
            objects += QJsonDocument::fromJson(m).object().size() > 0;
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(state.iterations() * joined_messages().size());
}
BENCHMARK(BM_QtFromJsonOneByOne)->Unit(benchmark::kMillisecond);

void BM_DecoderUserListChunked(benchmark::State& state) {
    const QByteArray& bytes = big_user_list();
    for (auto _ : state) {
        StreamDecoder d;
        qsizetype values = 0;
        for (qsizetype at = 0; at < bytes.size(); at += 4096)
            values +=
                d.feed(QByteArrayView(bytes).sliced(at, qMin<qsizetype>(4096, bytes.size() - at)))
                    .size();
        benchmark::DoNotOptimize(values);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecoderUserListChunked)->Unit(benchmark::kMillisecond);

void BM_QtFromJsonUserListOneShot(benchmark::State& state) {
    const QByteArray& bytes = big_user_list();
    for (auto _ : state)
        benchmark::DoNotOptimize(QJsonDocument::fromJson(bytes).object().size());
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_QtFromJsonUserListOneShot)->Unit(benchmark::kMillisecond);

void BM_WriterSmallMessages(benchmark::State& state) {
    const QString content = QStringLiteral("你好，这是一条消息 😀 with some ASCII text too");
    qsizetype bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            const QByteArray out = write({{"type", "message"}, {"content", content}});
            bytes += out.size();
        }
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriterSmallMessages)->Unit(benchmark::kMillisecond);

void BM_WriterAsciiForm(benchmark::State& state) {
    const QString content = QStringLiteral("你好，这是一条消息 😀 with some ASCII text too");
    qsizetype bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i)
            bytes += write({{"type", "register"}, {"username", content}}, Form::Ascii).size();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_WriterAsciiForm)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's CPU time per iteration in its unit (ms for all the ratios'
// benchmarks), for the ratios: steadier than wall time on a machine that is busy with
// something else.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            times[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

constexpr char kOneEnv[] = "NUVRA_BENCH_ONE";
constexpr char kTimeLine[] = "cpu-ms ";

// One benchmark's CPU time per iteration in ms, measured by this program in a process of its own.
std::optional<double> fresh_time(const char* program, const char* name) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kOneEnv, "1");
    child.setProcessEnvironment(env);
    child.start(program,
                {QStringLiteral("--benchmark_filter=^%1$").arg(name), "--benchmark_color=false"});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0) {
        std::fprintf(stderr, "%s in a process of its own: %s\n", name,
                     qPrintable(child.errorString()));
        return std::nullopt;
    }
    const QByteArray out = child.readAllStandardOutput();
    const qsizetype at = out.lastIndexOf(kTimeLine);
    if (at < 0)
        return std::nullopt;
    return out.mid(at + sizeof(kTimeLine) - 1).trimmed().toDouble();
}

struct Ratio {
    const char* a;
    const char* b;
    const char* what;
};

// clang-format off
constexpr Ratio kRatios[] = {
    {"BM_DecoderUserListChunked", "BM_QtFromJsonUserListOneShot",
     "8 MB user_list, 4096-byte chunks vs one-shot fromJson: %.2fx the time (target <= 1.3)"},
    {"BM_QtFromJsonOneByOne", "BM_DecoderSmallMessages",
     "100,000 messages in one buffer vs fromJson one by one: %.2fx the throughput (target >= 0.8)"},
};
// clang-format on

} // namespace

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // Whether a block of megabytes comes fresh from the kernel, page faults and all, or
    // reuses what the process freed depends on glibc's moving mmap threshold, so on the
    // benchmarks run before: a one-shot parse measured 9 ms or 95 ms by that alone. Fixed
    // thresholds keep freed memory for reuse, and every figure measures the code's work.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
    const bool one = qEnvironmentVariableIsSet(kOneEnv);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.times;
    if (one) {
        for (const auto& [name, ms] : t)
            std::printf("%s%.9g\n", kTimeLine, ms);
        benchmark::Shutdown();
        return 0;
    }
    std::printf("\nMemory reused within this process:\n");
    for (const Ratio& r : kRatios) {
        if (!t.count(r.a) || !t.count(r.b))
            continue;
        std::printf(r.what, t[r.a] / t[r.b]);
        std::printf("\n");
    }
    std::printf("\nEach side in a fresh process:\n");
    for (const Ratio& r : kRatios) {
        if (!t.count(r.a) || !t.count(r.b))
            continue; // filtered out
        const auto a = fresh_time(argv[0], r.a), b = fresh_time(argv[0], r.b);
        std::printf(r.what, a && b ? *a / *b : 0.0);
        std::printf(" (%.2f ms / %.2f ms)\n", a.value_or(0), b.value_or(0));
    }
    benchmark::Shutdown();
    return 0;
}
