// End-to-end benchmark of the engine against the floor of the same work: a
// decode-only receiver (bench/baseline_receiver.cpp) started from the same build.
// Both receive one fixed Opus stream over loopback UDP into the ring, in
// interleaved rounds; the figure that matters is their ratio, because absolute
// times on a shared machine are not stable. It also finds the highest rate that the
// engine takes without loss, counts the engine's heap allocations per packet (with
// bench/alloc_counter.cpp preloaded) and reads its resident memory after a long run.
//
// Linux only: it reads the processes' CPU time from /proc and the kernel's UDP drop
// counter from /proc/net/snmp, which counts only this network namespace's sockets,
// so run it in a namespace of its own (scripts/bench.sh does). With --wine it runs
// the Windows .exe files under Wine; their ring is a Windows mapping the host cannot
// see, so latency and the allocation count are left out there.
#include <opus.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/audio_packet.h"
#include "output/shared_mapping.h"
#include "output/wv_ring.h"
#include "support/opus_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    std::string engine;
    std::string baseline;
    std::string wine;  // the Wine wrapper; empty for native programs
    std::string shim;  // the allocation counter, native only
    std::string outDir = ".";
    std::string cableServer;  // a PulseAudio server with the cable, for rounds with it
    int seconds = 30;
    int idleSeconds = 5;
    int rounds = 3;
    long longPackets = 100000;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "[bench] ERROR: %s\n", what.c_str());
    std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * double(v.size())));
    return v[at];
}

// ---------------------------------------------------------------- the stream

// A minute of music-like stereo: a chord that changes every second over soft
// noise, from a fixed seed, so every run and every machine encodes the same input.
std::vector<float> makeProgramme(int packets) {
    const int frames = packets * 960;
    std::vector<float> pcm(static_cast<size_t>(frames) * 2);
    static const double chords[4][3] = {
        {220.0, 277.2, 329.6}, {196.0, 246.9, 293.7}, {174.6, 220.0, 261.6}, {164.8, 207.7, 246.9}};
    uint32_t lcg = 12345;
    const double twoPi = 2.0 * M_PI;
    for (int i = 0; i < frames; ++i) {
        const double t = i / 48000.0;
        const double* chord = chords[(i / 48000) % 4];
        double left = 0, right = 0;
        for (int k = 0; k < 3; ++k) {
            left += 0.18 * std::sin(twoPi * chord[k] * t) + 0.05 * std::sin(twoPi * 4 * chord[k] * t);
            right += 0.18 * std::sin(twoPi * chord[k] * 1.002 * t + k) + 0.04 * std::sin(twoPi * 3 * chord[k] * t);
        }
        lcg = lcg * 1664525u + 1013904223u;
        const double noise = (double(lcg >> 8) / double(1u << 24) - 0.5) * 0.06;
        pcm[2 * size_t(i)] = float(left + noise);
        pcm[2 * size_t(i) + 1] = float(right - noise);
    }
    return pcm;
}

// The stream as a file of length-prefixed packets, written once and read back, so
// that a run can be repeated elsewhere with the very same bytes.
std::vector<std::vector<uint8_t>> loadOrMakeStream(const std::string& path, int packets) {
    std::vector<std::vector<uint8_t>> out;
    if (std::ifstream in{path, std::ios::binary}) {
        uint16_t len = 0;
        while (in.read(reinterpret_cast<char*>(&len), 2)) {
            std::vector<uint8_t> p(len);
            if (!in.read(reinterpret_cast<char*>(p.data()), len)) break;
            out.push_back(std::move(p));
        }
        if (int(out.size()) == packets) return out;
        out.clear();
    }
    out = encodeOpus(makeProgramme(packets), 960, 64000);
    std::ofstream o{path, std::ios::binary};
    for (const auto& p : out) {
        const uint16_t len = uint16_t(p.size());
        o.write(reinterpret_cast<const char*>(&len), 2);
        o.write(reinterpret_cast<const char*>(p.data()), len);
    }
    if (!o) fail("cannot write " + path);
    return out;
}

// ---------------------------------------------------------------- processes

class Receiver {
public:
    Receiver(const Options& o, const std::string& program, const std::string& name, const char* readyText,
             std::vector<std::string> env = {}, const std::vector<std::string>& extraArgs = {})
        : name_(name), log_(o.outDir + "/" + name + ".log") {
        std::vector<std::string> argv;
        if (!o.wine.empty()) argv.push_back(o.wine);
        argv.push_back(o.wine.empty() ? program : "Z:" + program);
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        // Emptied here, not in the child: the wait below must not find the ready line
        // of an earlier receiver that wrote the same log.
        if (!std::ofstream{log_, std::ios::trunc}) fail("cannot write " + log_);
        pid_ = ::fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            // No audio server unless the caller names one: a receiver must not find
            // some other server of the machine's, or start one.
            ::setenv("PULSE_SERVER", "unix:/nonexistent/wrenvox-no-audio-server", 1);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            std::perror("exec");
            std::_Exit(127);
        }
        const auto until = Clock::now() + 60s;
        while (logText().find(readyText) == std::string::npos) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                fail(name_ + " exited before it was ready; see " + log_);
            }
            if (Clock::now() > until) fail(name_ + " not ready within 60 s; see " + log_);
            std::this_thread::sleep_for(20ms);
        }
    }
    ~Receiver() { stop(); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // CPU time of every thread of the process, user and kernel, in nanoseconds.
    double cpuNs() const {
        double total = 0;
        const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& tid : listDir(dir)) {
            std::ifstream in{dir + "/" + tid + "/schedstat"};
            double ns = 0;
            if (in >> ns) total += ns;
        }
        return total;
    }
    // Times the process's threads went to sleep of their own accord: a loop paced
    // by a 20 ms wait wakes 50 times a second; a coarse timer or a busy wait shows.
    double wakeUps() const {
        double total = 0;
        const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
        for (const auto& tid : listDir(dir)) {
            std::ifstream in{dir + "/" + tid + "/status"};
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atof(line.c_str() + 24);
            }
        }
        return total;
    }
    long statusKb(const char* field) const {
        std::ifstream in{"/proc/" + std::to_string(pid_) + "/status"};
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
        }
        return -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        const auto until = Clock::now() + 10s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) != pid_) {
            if (Clock::now() > until) {
                std::fprintf(stderr, "[bench] WARN: %s ignored Ctrl+C; killed\n", name_.c_str());
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

private:
    static std::vector<std::string> listDir(const std::string& dir);
    std::string logText() const {
        std::ifstream in{log_};
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string name_;
    std::string log_;
    pid_t pid_ = -1;
};

std::vector<std::string> Receiver::listDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

// ---------------------------------------------------------------- sending and following

class Sender {
public:
    explicit Sender(const std::vector<std::vector<uint8_t>>& packets, uint16_t port = 47810) : packets_(packets) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) fail("UDP socket");
    }
    ~Sender() { ::close(fd_); }
    // Forgets an error the socket holds from a datagram that found no receiver
    // (between two receivers), which would otherwise fail the next send.
    void clearError() {
        int error = 0;
        socklen_t len = sizeof error;
        (void)::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    }
    // Sends the stream's next packet under the next sequence number.
    bool send() {
        const auto& p = packets_[seq_ % packets_.size()];
        uint8_t buf[2048];
        writePacketHeader(buf, seq_, uint16_t(p.size()));
        std::memcpy(buf + 14, p.data(), p.size());
        ++seq_;
        return ::send(fd_, buf, 14 + p.size(), 0) == ssize_t(14 + p.size());
    }

private:
    const std::vector<std::vector<uint8_t>>& packets_;
    int fd_ = -1;
    SeqNo seq_ = 1000;
};

// The receivers publish into the one ring; on Wine it is out of the host's sight.
class RingWatch {
public:
    explicit RingWatch(bool visible) : visible_(visible) {}
    ~RingWatch() { WVRing_Close(reader_); }
    bool visible() const { return visible_; }
    uint64_t index() {
        if (!visible_) return 0;
        if (!reader_.view && !WVRing_OpenReader(reader_)) fail("the ring is not there");
        return WVRing_WriteIndex(reader_);
    }
    // Spins until the index moves past `from`: the moment a block becomes visible.
    std::optional<Clock::time_point> awaitPast(uint64_t from, Clock::duration limit) {
        const auto until = Clock::now() + limit;
        for (;;) {
            if (index() > from) return Clock::now();
            if (Clock::now() > until) return std::nullopt;
        }
    }

private:
    bool visible_;
    WVRingReader reader_;
};

// The kernel's count of UDP datagrams dropped on receive (a full socket buffer
// above all) in this network namespace.
long udpReceiveErrors() {
    std::ifstream in{"/proc/net/snmp"};
    std::string names, values;
    while (std::getline(in, names)) {
        if (names.rfind("Udp:", 0) == 0 && std::getline(in, values)) {
            std::istringstream n{names}, v{values};
            std::string name, value;
            while (n >> name && v >> value) {
                if (name == "InErrors") return std::atol(value.c_str());
            }
        }
    }
    return 0;
}

struct RealtimeResult {
    double cpuMsPerAudioSecond = 0;
    double besideCpuMsPerAudioSecond = NAN;  // the receiver streamed to beside it
    std::vector<double> latencyMs;
    int unseen = 0;
};

// Streams `packets` at the real-time pace of one packet every 20 ms (absolute
// deadlines), timing each packet from its send to the ring's index moving.
// With `beside`, each packet goes to that receiver too, so that both decode over
// the same seconds. Which of the two gets it first alternates: the one that
// decodes second finds the decoder's shared code and tables warmer in the caches.
RealtimeResult streamRealtime(Receiver& r, Sender& s, RingWatch& ring, int packets, Receiver* beside = nullptr,
                              Sender* besideSender = nullptr) {
    RealtimeResult res;
    const double besideCpu0 = beside ? beside->cpuNs() : 0;
    const double cpu0 = r.cpuNs();
    const auto t0 = Clock::now();
    for (int i = 0; i < packets; ++i) {
        std::this_thread::sleep_until(t0 + i * 20ms);
        const bool besideFirst = besideSender && i % 2 == 1;
        if (besideFirst && !besideSender->send()) fail("send beside");
        // After priming (target 4) every packet is played in the pass it arrives.
        // Not beside the floor: following the ring spins on the line the engine's
        // writes publish, which would cost the engine alone, and the sender's spin
        // would take one of the two cores the receivers share. Not even its index is
        // read then: that alone takes the line from the engine before every write.
        const bool follow = ring.visible() && i >= 10 && !besideSender;
        const uint64_t before = follow ? ring.index() : 0;
        const auto sent = Clock::now();
        if (!s.send()) fail("send");
        if (besideSender && !besideFirst && !besideSender->send()) fail("send beside");
        if (follow) {
            if (auto seen = ring.awaitPast(before, 15ms)) {
                res.latencyMs.push_back(seconds(*seen - sent) * 1e3);
            } else {
                ++res.unseen;
            }
        }
    }
    std::this_thread::sleep_until(t0 + packets * 20ms);
    res.cpuMsPerAudioSecond = (r.cpuNs() - cpu0) / 1e6 / (packets * 0.020);
    if (beside) res.besideCpuMsPerAudioSecond = (beside->cpuNs() - besideCpu0) / 1e6 / (packets * 0.020);
    return res;
}

struct IdleResult {
    double cpuMsPerSecond = 0;
    double wakeUpsPerSecond = 0;
};

// Every receiver over the same seconds: idle figures swing with the machine's load
// far more than the difference between two receivers, and receivers idling side by
// side see the same load, so their ratio holds where each alone would not.
std::vector<IdleResult> measureIdle(const std::vector<Receiver*>& rs, int secs) {
    std::this_thread::sleep_for(1s);
    std::vector<double> cpu0, wake0;
    for (Receiver* r : rs) {
        cpu0.push_back(r->cpuNs());
        wake0.push_back(r->wakeUps());
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    const double elapsed = seconds(Clock::now() - t0);
    std::vector<IdleResult> out;
    for (size_t i = 0; i < rs.size(); ++i)
        out.push_back({(rs[i]->cpuNs() - cpu0[i]) / 1e6 / elapsed, (rs[i]->wakeUps() - wake0[i]) / elapsed});
    return out;
}

// The port a bare wait idles on beside the engine, which holds the audio port.
constexpr const char* kBesidePort = "47820";
// A second bare wait beside the first: the ratio of two identical programs is the
// spread the measurement itself has on this machine.
constexpr const char* kSecondBesidePort = "47821";

// Sends n packets evenly at `rate` per second; true when every one of them came
// through: no receive drop in the kernel and, where the ring is visible, one block
// of 960 frames in the ring for each.
bool floodStep(Sender& s, RingWatch& ring, double rate, long n) {
    s.clearError();
    const long drops0 = udpReceiveErrors();
    const uint64_t index0 = ring.index();
    const auto t0 = Clock::now();
    const auto interval = std::chrono::duration<double>(1.0 / rate);
    bool sent = true;
    for (long i = 0; i < n; ++i) {
        const auto due = t0 + std::chrono::duration_cast<Clock::duration>(interval * double(i));
        while (Clock::now() < due) {}
        sent = s.send() && sent;
    }
    std::this_thread::sleep_for(300ms);
    const long drops = udpReceiveErrors() - drops0;
    const uint64_t frames = ring.index() - index0;
    const bool allFrames = !ring.visible() || frames == uint64_t(n) * 960;
    if (!sent || drops != 0 || !allFrames) {
        std::fprintf(stderr, "[bench]     %ld packets at %.0f/s: %ld dropped by the kernel%s", n, rate, drops,
                     sent ? "" : ", send failures");
        if (ring.visible())
            std::fprintf(stderr, ", %llu of %ld blocks in the ring", (unsigned long long)(frames / 960), n);
        std::fputc('\n', stderr);
    }
    return sent && drops == 0 && allFrames;
}

// Raises the rate step by step; a step that loses is tried once more, since a
// shared machine can stall any process for a moment. The highest lossless rate.
// Coarse steps up to the first loss, then halving the interval between the last
// lossless step and it three times.
double floodLimit(Sender& s, RingWatch& ring, double decodeLimit) {
    auto lossless = [&](double rate) {
        const long n = long(rate * 1.5);
        const bool ok = floodStep(s, ring, rate, n) || floodStep(s, ring, rate, n);
        std::fprintf(stderr, "[bench]   flood %6.0f packets/s: %s\n", rate, ok ? "lossless" : "lost packets");
        return ok;
    };
    double best = 0, failed = 0;
    for (double f : {0.02, 0.05, 0.1, 0.2, 0.4, 0.6, 0.8, 0.9, 1.0, 1.1, 1.2}) {
        if (!lossless(f * decodeLimit)) {
            failed = f * decodeLimit;
            break;
        }
        best = f * decodeLimit;
    }
    for (int i = 0; i < 3 && failed > 0; ++i) {
        const double mid = (best + failed) / 2;
        (lossless(mid) ? best : failed) = mid;
    }
    return best;
}

// libopus alone in a hot loop over the stream: the single-core decode limit.
double decodeLimitPerSecond(const std::vector<std::vector<uint8_t>>& packets) {
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    if (err != OPUS_OK) fail("opus_decoder_create");
    std::vector<float> pcm(960 * 2);
    long decoded = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 3s) {
        for (const auto& p : packets) {
            if (opus_decode_float(dec, p.data(), opus_int32(p.size()), pcm.data(), 960, 0) != 960) fail("decode");
        }
        decoded += long(packets.size());
    }
    const double rate = double(decoded) / seconds(Clock::now() - t0);
    opus_decoder_destroy(dec);
    return rate;
}

// ---------------------------------------------------------------- counting allocations

class AllocCounter {
public:
    explicit AllocCounter(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, 4096) != 0) fail("counter file " + path);
        void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) fail("mmap " + path);
        count_ = static_cast<std::atomic<uint64_t>*>(p);
    }
    uint64_t count() const { return count_->load(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::atomic<uint64_t>* count_ = nullptr;
};

void usage() {
    std::fputs(
        "usage: wv-e2e-bench --engine PATH --baseline PATH [--wine WRAPPER] [--alloc-shim PATH] [--cable-server ADDR]\n"
        "                    [--out DIR] [--seconds S] [--idle-seconds S] [--rounds N] [--long-packets N]\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                fail(a + " needs a value");
            }
            return argv[++i];
        };
        auto number = [&]() -> long {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n <= 0) fail(a + " needs a positive whole number, not \"" + v + "\"");
            return n;
        };
        if (a == "--engine") o.engine = value();
        else if (a == "--baseline") o.baseline = value();
        else if (a == "--wine") o.wine = value();
        else if (a == "--alloc-shim") o.shim = value();
        else if (a == "--out") o.outDir = value();
        else if (a == "--cable-server") o.cableServer = value();
        else if (a == "--seconds") o.seconds = int(number());
        else if (a == "--idle-seconds") o.idleSeconds = int(number());
        else if (a == "--rounds") o.rounds = int(number());
        else if (a == "--long-packets") o.longPackets = number();
        else {
            usage();
            fail("unknown option " + a);
        }
    }
    if (o.engine.empty() || o.baseline.empty()) {
        usage();
        fail("--engine and --baseline are required");
    }
    const bool wine = !o.wine.empty();
    const char* engineReady = "[engine] Pipeline ready. Entering main loop.";
    const char* baselineReady = "[baseline] ready";

    const auto stream = loadOrMakeStream(o.outDir + "/stream-64k-60s.opuspk", 3000);
    size_t bytes = 0;
    for (const auto& p : stream) bytes += p.size();
    std::fprintf(stderr, "[bench] stream: %zu packets of 20 ms, %.1f kbit/s\n", stream.size(),
                 double(bytes) * 8 / 60.0 / 1000.0);
    const double decodeLimit = decodeLimitPerSecond(stream);
    std::fprintf(stderr, "[bench] libopus alone: %.0f packets/s on one core (%.1f us a packet)\n", decodeLimit,
                 1e6 / decodeLimit);

    SharedMapping_Unlink(kWVRingName);
    RingWatch ring(!wine);
    Sender sender(stream);
    Sender toBeside(stream, uint16_t(std::atoi(kBesidePort)));
    const int packets = o.seconds * 50;

    // One receiver's figures over the rounds.
    struct Series {
        std::vector<double> cpu, idle, wake, latency;
        // Idle CPU over the bare wait's beside it, a round each.
        std::vector<double> idleRatio;
        // At real-time pace with the floor decoding beside it: the floor's CPU, and
        // the ratio to it, a round each.
        std::vector<double> cpuBeside, cpuRatioBeside;
        long rss = -1;
        void addIdle(const IdleResult& quiet) {
            idle.push_back(quiet.cpuMsPerSecond);
            wake.push_back(quiet.wakeUpsPerSecond);
        }
        void measure(Receiver& r, Sender& s, RingWatch& w, int n, const char* name, Receiver* beside = nullptr,
                     Sender* besideSender = nullptr) {
            const RealtimeResult res = streamRealtime(r, s, w, n, beside, besideSender);
            cpu.push_back(res.cpuMsPerAudioSecond);
            if (beside) {
                cpuBeside.push_back(res.besideCpuMsPerAudioSecond);
                cpuRatioBeside.push_back(res.cpuMsPerAudioSecond / res.besideCpuMsPerAudioSecond);
            }
            addLatency(res, name);
            rss = r.statusKb("VmRSS:");
        }
        // Latency alone, from a stream of its own.
        void measureLatency(Receiver& r, Sender& s, RingWatch& w, int n, const char* name) {
            addLatency(streamRealtime(r, s, w, n), name);
        }
        void addLatency(const RealtimeResult& res, const char* name) {
            latency.insert(latency.end(), res.latencyMs.begin(), res.latencyMs.end());
            if (res.unseen) std::fprintf(stderr, "[bench]   %s: %d packets never reached the ring\n", name, res.unseen);
        }
    } eng, base, cabled;
    for (int round = 1; round <= o.rounds; ++round) {
        std::fprintf(stderr, "[bench] round %d of %d: %d s at real-time pace into each receiver\n", round, o.rounds,
                     o.seconds);
        {
            Receiver r(o, o.engine, "engine", engineReady);
            {
                Receiver bare(o, o.baseline, "bare-wait", baselineReady, {}, {"--beside", kBesidePort});
                Receiver twin(o, o.baseline, "bare-wait-2", baselineReady, {}, {"--beside", kSecondBesidePort});
                const auto quiet = measureIdle({&r, &bare, &twin}, o.idleSeconds);
                base.idleRatio.push_back(quiet[2].cpuMsPerSecond / quiet[1].cpuMsPerSecond);
                eng.addIdle(quiet[0]);
                base.addIdle(quiet[1]);
                eng.idleRatio.push_back(quiet[0].cpuMsPerSecond / quiet[1].cpuMsPerSecond);
                toBeside.clearError();
                eng.measure(r, sender, ring, packets, "engine", &bare, &toBeside);
            }
            eng.measureLatency(r, sender, ring, std::min(packets, 500), "engine");
        }
        {
            Receiver r(o, o.baseline, "baseline", baselineReady);
            std::this_thread::sleep_for(1s);
            base.measure(r, sender, ring, packets, "baseline");
        }
        std::fprintf(stderr,
                     "[bench]   CPU ms per audio-second: engine %.2f, baseline beside it %.2f (%.2fx), baseline "
                     "alone after it %.2f; idle ms/s: %.2f, %.2f (%.2fx; a second bare wait %.2fx)\n",
                     eng.cpu.back(), eng.cpuBeside.back(), eng.cpuRatioBeside.back(), base.cpu.back(), eng.idle.back(),
                     base.idle.back(), eng.idleRatio.back(), base.idleRatio.back());
        if (!o.cableServer.empty()) {
            Receiver r(o, o.engine, "engine-cable", engineReady, {"PULSE_SERVER=" + o.cableServer});
            cabled.addIdle(measureIdle({&r}, o.idleSeconds)[0]);
            cabled.measure(r, sender, ring, packets, "engine with the cable");
            std::fprintf(stderr, "[bench]   with the cable: %.2f CPU ms per audio-second, idle %.2f ms/s\n",
                         cabled.cpu.back(), cabled.idle.back());
        }
    }

    // Measured again next to the ramp, since the machine's load may have changed.
    const double floodDecodeLimit = decodeLimitPerSecond(stream);
    std::fprintf(stderr, "[bench] flood ramp (libopus alone now: %.0f packets/s)\n", floodDecodeLimit);
    double engFlood = 0, baseFlood = 0;
    long rssAfterLong = -1, hwmAfterLong = -1, longPackets = 0, hwmAfterFlood = -1;
    {
        Receiver r(o, o.baseline, "baseline", baselineReady);
        std::fprintf(stderr, "[bench]  decode-only baseline\n");
        baseFlood = floodLimit(sender, ring, floodDecodeLimit);
    }
    {
        Receiver r(o, o.engine, "engine", engineReady);
        std::fprintf(stderr, "[bench]  engine\n");
        engFlood = floodLimit(sender, ring, floodDecodeLimit);
        hwmAfterFlood = r.statusKb("VmHWM:");
    }
    {
        // An engine of its own: the ramp's lossy steps (a backlog, gaps held for)
        // would leave their peak in the figure.
        Receiver r(o, o.engine, "engine-long", engineReady);
        // Well below the limit, and no longer than a minute whatever the limit is.
        const double rate = std::max(250.0, 0.3 * engFlood);
        longPackets = std::min(o.longPackets, long(rate * 60));
        std::fprintf(stderr, "[bench] long run: %ld packets (%.0f min of audio) at %.0f packets/s\n", longPackets,
                     longPackets * 0.02 / 60, rate);
        if (!floodStep(sender, ring, rate, longPackets)) std::fprintf(stderr, "[bench]   the long run lost packets\n");
        rssAfterLong = r.statusKb("VmRSS:");
        hwmAfterLong = r.statusKb("VmHWM:");
    }

    double allocIdlePerSecond = NAN, allocPerPacket = NAN;
    if (!wine && !o.shim.empty()) {
        std::fprintf(stderr, "[bench] allocations, with the counting allocator preloaded\n");
        AllocCounter counter(o.outDir + "/alloc-count");
        Receiver r(o, o.engine, "engine-counted", engineReady,
                   {"LD_PRELOAD=" + o.shim, "WRENVOX_ALLOC_COUNTER=" + counter.path()});
        std::this_thread::sleep_for(1s);
        const uint64_t a0 = counter.count();
        std::this_thread::sleep_for(3s);
        allocIdlePerSecond = double(counter.count() - a0) / 3.0;
        streamRealtime(r, sender, ring, 50);  // priming and the first buffers
        const uint64_t a1 = counter.count();
        streamRealtime(r, sender, ring, 250);
        allocPerPacket = double(counter.count() - a1) / 250.0;
    }

    const double ratio = median(eng.cpu) / median(base.cpu);
    std::ostringstream t;
    char line[512];
    auto row = [&](const char* what, const std::string& engine, const std::string& floor, const std::string& note) {
        std::snprintf(line, sizeof line, "| %s | %s | %s | %s |\n", what, engine.c_str(), floor.c_str(), note.c_str());
        t << line;
    };
    auto f = [](const char* fmt, double v) {
        if (std::isnan(v)) return std::string("n/a");
        char b[64];
        std::snprintf(b, sizeof b, fmt, v);
        return std::string(b);
    };
    t << (wine ? "Windows build under Wine" : "native build") << ", " << o.rounds << " interleaved rounds of "
      << o.seconds << " s (medians); libopus alone decodes " << f("%.0f", decodeLimit) << " packets/s ("
      << f("%.1f", 1e6 / decodeLimit) << " us a packet)\n\n";
    t << "| figure | engine | decode-only baseline | engine / baseline |\n|---|---|---|---|\n";
    auto spread = [&f](const std::vector<double>& v) {
        if (v.empty()) return std::string();
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return "; per round " + f("%.2fx", *lo) + " to " + f("%.2fx", *hi);
    };
    // Each round also streams into the engine and then into the baseline alone,
    // which gives its latency on the ring; the ratio over the same seconds above is
    // the one least moved by the machine's load changing.
    std::vector<double> roundRatios;
    for (size_t i = 0; i < eng.cpu.size() && i < base.cpu.size(); ++i) roundRatios.push_back(eng.cpu[i] / base.cpu[i]);
    row("CPU ms per audio-second, real-time pace (the baseline decoding beside the engine over the same seconds)",
        f("%.2f", median(eng.cpu)), f("%.2f", median(eng.cpuBeside)),
        f("%.2fx", median(eng.cpuRatioBeside)) + " (median of the rounds' ratios" + spread(eng.cpuRatioBeside) + ")");
    row("CPU ms per audio-second, real-time pace (the baseline alone, after the engine)", f("%.2f", median(eng.cpu)),
        f("%.2f", median(base.cpu)),
        f("%.2fx", ratio) + " (of the medians; median of the rounds' ratios " + f("%.2fx", median(roundRatios)) +
            spread(roundRatios) + ")");
    row("idle CPU ms per second (the baseline: a bare 20 ms wait idling beside it)", f("%.2f", median(eng.idle)),
        f("%.2f", median(base.idle)),
        f("%.2fx", median(eng.idleRatio)) + " (median of the rounds' ratios" + spread(eng.idleRatio) + ")");
    row("idle CPU of a second bare wait beside the first: the measurement's own spread", "",
        f("%.2f", median(base.idle) * median(base.idleRatio)),
        f("%.2fx", median(base.idleRatio)) + " (median of the rounds' ratios" + spread(base.idleRatio) + ")");
    row("idle wake-ups per second (a 20 ms wait: 50)", f("%.1f", median(eng.wake)), f("%.1f", median(base.wake)), "");
    if (!o.cableServer.empty()) {
        row("CPU ms per audio-second with the cable (its sink and drift control)", f("%.2f", median(cabled.cpu)), "",
            f("%+.2f", median(cabled.cpu) - median(eng.cpu)) + " ms over the engine without it");
        row("idle CPU ms per second with the cable", f("%.2f", median(cabled.idle)), "", "");
    }
    row("send -> ring latency p50 / p99, ms",
        f("%.3f", percentile(eng.latency, 50)) + " / " + f("%.3f", percentile(eng.latency, 99)),
        f("%.3f", percentile(base.latency, 50)) + " / " + f("%.3f", percentile(base.latency, 99)), "");
    row("highest lossless rate, packets/s", f("%.0f", engFlood), f("%.0f", baseFlood),
        f("%.2fx", engFlood / baseFlood) + "; the engine's is " + f("%.2fx", engFlood / floodDecodeLimit) +
            " of libopus's " + f("%.0f", floodDecodeLimit) + "/s");
    row("heap allocations per packet, steady state", f("%.2f", allocPerPacket), "", "");
    row("heap allocations per idle second", f("%.1f", allocIdlePerSecond), "", "");
    row("resident memory after real-time run, KiB", f("%.0f", double(eng.rss)), "", "");
    row("resident memory after the long run (peak), KiB",
        f("%.0f", double(rssAfterLong)) + " (" + f("%.0f", double(hwmAfterLong)) + ")", "",
        f("%.0f", double(longPackets)) + " packets, in an engine of its own");
    row("peak resident memory after the flood ramp, KiB", f("%.0f", double(hwmAfterFlood)), "",
        "its overloaded steps included");
    std::fputs(t.str().c_str(), stdout);
    std::ofstream(o.outDir + (wine ? "/results-wine.md" : "/results.md")) << t.str();
    return 0;
}
