// A chaos soak of the real engine, from outside, on its fixed ports:
//   wv-chaos --engine PATH [--seconds N] [--seed S] [--ping-limit-ms M]
//            [--storms garbage,churn,idle,abuse]   (all by default)
// It starts the engine with a PIN, pairs one sender that streams a known tone with
// loss, reordering and duplicates, and meanwhile lets other threads send garbage
// datagrams (random bytes, wrong magic, lying lengths, empty and oversized ones,
// valid headers from an unpaired address and from another port of the paired
// one), open and drop connections by the hundred a second, hold idle and
// half-open connections, send wrong PINs, 64 KiB lines and 10k-line bursts.
// Checked throughout and at the end, each a failure with its reason:
// - the paired sender's pings are answered within the limit (default 50 ms; all
//   but 1 in 200, and none above five times the limit);
// - the ring carries exactly what a reference decode of the sent stream with the
//   injected losses gives, 960 frames per sequence number, nothing of anyone else;
// - the engine's resident memory and open descriptors stay flat after warm-up;
// - SIGINT at a random moment in the final seconds gives exit 0, promptly, with
//   the shutdown line.
// Exit 0 when all held; the figures are printed either way. Linux only: it reads
// the ring in this process and the engine's /proc entries.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/audio_packet.h"
#include "net/socket_ops.h"
#include "output/shared_mapping.h"
#include "output/wv_ring.h"
#include "process/child_process.h"
#include "support/loopback_client.h"
#include "support/opus_stream.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kAudioPort = 47810;
constexpr uint16_t kControlPort = 47811;
constexpr const char* kPin = "7391";
constexpr uint32_t kUnpaired = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kOtherNeighbour = 0x7F000003;

std::atomic<bool> stopChaos{false};
// Once the paired stream has ended, a second of its silence lets another port of
// its host take over as a restarted sender would; from then on the same-host
// valid datagrams stop, so that the ring keeps only the stream's audio.
std::atomic<bool> streamEnded{false};
std::atomic<uint64_t> garbageSent{0};
std::atomic<bool> stopPings{false};
std::mutex failMutex;
std::vector<std::string> failures;

void fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(failMutex);
    if (failures.size() < 20) failures.push_back(why);
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

long procValue(pid_t pid, const char* key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    }
    return -1;
}

int openDescriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// --- the hostile threads -----------------------------------------------------

void garbageDatagrams(unsigned seed, int perSecond, const std::vector<std::vector<uint8_t>>& loud) {
    std::mt19937 rng(seed);
    SocketHandle anon = sock::openUdp();
    SocketHandle unpaired = sock::openUdp();
    SocketHandle samehost = sock::openUdp();
    (void)sock::bind(unpaired, kUnpaired, 0);
    (void)sock::bind(samehost, sock::kLoopback, 0);
    std::vector<uint8_t> d(4096);
    const auto period = std::chrono::microseconds(1000000 / std::max(perSecond, 1));
    auto next = Clock::now();
    uint32_t seq = 0;
    while (!stopChaos) {
        int kind = static_cast<int>(rng() % 7);
        if (kind >= 5 && streamEnded) kind = 4;
        size_t size = 0;
        SocketHandle from = anon;
        switch (kind) {
            case 0:  // random bytes
                size = rng() % 600;
                for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(rng());
                break;
            case 1:  // wrong magic
                size = 100;
                writePacketHeader(d.data(), seq++, 86);
                d[0] = 0x57;
                d[1] = 0x56;
                break;
            case 2:  // a length that lies
                size = 40;
                writePacketHeader(d.data(), seq++, 2000);
                break;
            case 3:  // empty, or larger than the engine's buffer
                size = (rng() & 1) ? 0 : 2049 + rng() % 1500;
                break;
            case 4:  // valid, loud, from an address that never paired
            case 5:  // ... and from another port of the paired address
            default: {
                const auto& p = loud[seq % loud.size()];
                writePacketHeader(d.data(), seq++, static_cast<uint16_t>(p.size()));
                std::memcpy(d.data() + kAudioPacketHeaderSize, p.data(), p.size());
                size = kAudioPacketHeaderSize + p.size();
                from = kind == 4 ? unpaired : samehost;
                break;
            }
        }
        (void)sock::sendDatagram(from, d.data(), size, sock::kLoopback, kAudioPort);
        ++garbageSent;
        next += period;
        if (next > Clock::now()) std::this_thread::sleep_until(next);
    }
    sock::close(anon);
    sock::close(unpaired);
    sock::close(samehost);
}

void connectionChurn(unsigned seed, int perSecond) {
    std::mt19937 rng(seed);
    const auto period = std::chrono::microseconds(1000000 / std::max(perSecond, 1));
    while (!stopChaos) {
        LoopbackClient c(kControlPort);
        if (rng() & 1) {
            c.reset();
        } else {
            c.close();
        }
        std::this_thread::sleep_for(period);
    }
}

// Idle connections that never speak, and half-open ones (the sending side shut):
// kept up, reopened when the engine closes them.
void idleHolders() {
    std::vector<std::unique_ptr<LoopbackClient>> held(4);
    while (!stopChaos) {
        for (size_t i = 0; i < held.size(); ++i) {
            if (held[i] && (!held[i]->connected() || held[i]->closedByPeer(1ms))) held[i].reset();
            if (!held[i]) {
                held[i] = std::make_unique<LoopbackClient>(kControlPort, i % 2 ? kOtherNeighbour : 0);
                if (i % 2 == 0 && held[i]->connected()) sock::shutdownSend(held[i]->handle());
            }
        }
        std::this_thread::sleep_for(200ms);
    }
}

// Wrong PINs, over-long lines and floods of lines nobody reads, in turn.
void abusiveClients(unsigned seed) {
    std::mt19937 rng(seed);
    std::string burst;
    for (int i = 0; i < 10000; ++i) burst += "{\"t\":\"ping\",\"n\":" + std::to_string(i) + "}\n";
    const std::string longLine(70000, 'L');
    while (!stopChaos) {
        LoopbackClient c(kControlPort, rng() % 3 == 0 ? kOtherNeighbour : 0);
        if (!c.connected()) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        switch (rng() % 3) {
            case 0: c.send("{\"t\":\"hello\",\"pin\":\"" + std::to_string(rng() % 10000) + "\"}\n"); break;
            case 1: c.send(longLine.substr(0, 60000 + rng() % 10000) + "\n"); break;
            default: c.send(burst); break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
        c.reset();
    }
}

// --- the paired sender and the ring ------------------------------------------

struct Stream {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<bool> lost;       // injected
    std::vector<bool> overtaken;  // sent after the next one
    std::vector<bool> doubled;    // sent twice
    SeqNo first = 50000;
};

struct PingStats {
    std::vector<double> rtts;
    size_t slow = 0;
    int unanswered = 0;
};

// Pings every 100 ms. The limit holds for all but a few (a shared machine may
// deschedule the engine now and then): more than 1 in 200 above it, or any above
// five times it, fails.
void pingLoop(LoopbackClient& control, PingStats& stats, double limitMs) {
    uint32_t id = 0;
    while (!stopPings) {
        const std::string line = "{\"t\":\"ping\",\"id\":" + std::to_string(++id) + "}\n";
        const auto t0 = Clock::now();
        control.send(line);
        std::string reply;
        do {
            reply = control.readLine(1000ms);
        } while (!reply.empty() && reply != line);
        if (reply.empty()) {
            ++stats.unanswered;
            fail("ping " + std::to_string(id) + " not answered within 1 s");
        } else {
            const double rtt = msSince(t0);
            stats.rtts.push_back(rtt);
            if (rtt > limitMs) ++stats.slow;
            if (rtt > 5 * limitMs) fail("ping " + std::to_string(id) + " took " + std::to_string(rtt) + " ms");
        }
        std::this_thread::sleep_for(100ms);
    }
    if (stats.slow * 200 > stats.rtts.size()) {
        fail(std::to_string(stats.slow) + " of " + std::to_string(stats.rtts.size()) + " pings took more than " +
             std::to_string(limitMs) + " ms");
    }
}

// Streams at the real pace, with the stream's impairments.
void streamTone(const Stream& st) {
    SocketHandle s = sock::openUdp();
    (void)sock::bind(s, sock::kLoopback, 0);
    std::vector<std::vector<uint8_t>> datagrams;
    for (size_t i = 0; i < st.packets.size(); ++i)
        datagrams.push_back(makeDatagram(st.first + SeqNo(i), st.packets[i]));
    auto send = [&](size_t i) {
        (void)sock::sendDatagram(s, datagrams[i].data(), datagrams[i].size(), sock::kLoopback, kAudioPort);
    };
    auto next = Clock::now();
    for (size_t i = 0; i < datagrams.size() && !stopChaos; ++i) {
        next += 20ms;
        std::this_thread::sleep_until(next);
        if (st.lost[i]) continue;
        if (st.overtaken[i]) {
            send(i + 1);
            send(i);
            ++i;
            next += 20ms;
            continue;
        }
        send(i);
        if (st.doubled[i]) send(i);
    }
    sock::close(s);
}

// Follows the ring like a meter, keeping every frame; false when it fell behind.
void followRing(std::vector<float>& frames, std::atomic<bool>& done) {
    WVRingReader reader;
    while (!WVRing_OpenReader(reader) && !done) std::this_thread::sleep_for(10ms);
    uint64_t have = WVRing_WriteIndex(reader);
    if (have != 0) fail("the ring did not start empty");
    std::vector<float> chunk;
    while (!done) {
        const uint64_t w = WVRing_WriteIndex(reader);
        if (w > have) {
            if (w - have > kWVRingFrames - kWVRingReadMargin) {
                fail("the ring advanced " + std::to_string(w - have) + " frames between two reads 5 ms apart");
                have = w - (kWVRingFrames - kWVRingReadMargin);
            }
            chunk.resize(static_cast<size_t>(w - have) * 2);
            if (WVRing_Read(reader, have, chunk.data(), static_cast<uint32_t>(w - have))) {
                frames.insert(frames.end(), chunk.begin(), chunk.end());
            } else {
                fail("a ring read was torn");
            }
            have = w;
        }
        std::this_thread::sleep_for(5ms);
    }
    WVRing_Close(reader);
}

int run(const std::string& engine, int seconds, unsigned seed, double pingLimitMs, const std::string& storms) {
    std::mt19937 rng(seed);
    std::printf("[chaos] %d s, seed %u, ping limit %.0f ms\n", seconds, seed, pingLimitMs);
    SharedMapping_Unlink(kWVRingName);

    Stream st;
    const int streamPackets = std::max(seconds - 3, 3) * 50;
    st.packets = encodeOpus(makeTone(streamPackets * 960, 0.25f));
    st.lost.assign(st.packets.size(), false);
    st.overtaken.assign(st.packets.size(), false);
    st.doubled.assign(st.packets.size(), false);
    // The last second is sent clean, so that everything sent has played at the end.
    for (size_t i = 1; i + 50 < st.lost.size(); ++i) {
        const unsigned r = rng() % 80;
        if (r < 2) {
            st.lost[i] = true;
        } else if (r < 4 && !st.lost[i - 1]) {
            st.overtaken[i] = true;
            ++i;  // the pair is sent swapped; the next one is not impaired again
        } else if (r < 6) {
            st.doubled[i] = true;
        }
    }
    const auto loud = encodeOpus(makeTone(50 * 960, 0.95f));

    ChildProcess child;
    if (!child.start({engine, "--pin", kPin}, {"PULSE_SERVER=unix:/nonexistent/wrenvox-chaos"})) {
        std::fprintf(stderr, "[chaos] cannot start %s\n", engine.c_str());
        return 2;
    }
    if (!child.waitForOutput("[engine] Pipeline ready. Entering main loop.\n", 30s)) {
        std::fprintf(stderr, "[chaos] the engine did not start:\n%s%s", child.out().c_str(), child.err().c_str());
        return 2;
    }
    std::atomic<bool> ringDone{false};
    std::vector<float> ring;
    std::thread follower(followRing, std::ref(ring), std::ref(ringDone));

    LoopbackClient control(kControlPort);
    if (control.request(std::string("{\"t\":\"hello\",\"pin\":\"") + kPin + "\"}", 5000ms) !=
        "{\"t\":\"hello_ok\"}\n") {
        std::fprintf(stderr, "[chaos] the sender could not pair\n");
        child.signal(SIGKILL);
        (void)child.wait(5s);
        stopChaos = true;
        ringDone = true;
        follower.join();
        return 2;
    }
    // Let the pairing take effect before the stream and the storm.
    std::this_thread::sleep_for(100ms);

    // The stream first: the first valid datagram after pairing latches the source.
    const auto t0 = Clock::now();
    std::thread streamer(streamTone, std::cref(st));
    std::this_thread::sleep_for(300ms);
    PingStats pings;
    std::vector<std::thread> storm;
    auto wanted = [&](const char* name) { return storms.find(name) != std::string::npos; };
    if (wanted("garbage")) storm.emplace_back(garbageDatagrams, seed + 1, 20000, std::cref(loud));
    if (wanted("churn")) storm.emplace_back(connectionChurn, seed + 2, 200);
    if (wanted("idle")) storm.emplace_back(idleHolders);
    if (wanted("abuse")) {
        storm.emplace_back(abusiveClients, seed + 3);
        storm.emplace_back(abusiveClients, seed + 4);
    }
    std::thread pinger(pingLoop, std::ref(control), std::ref(pings), pingLimitMs);

    // Resource samples once a second; the first 30 % (at least 5 s) is warm-up.
    std::vector<long> rss;
    std::vector<int> fds;
    std::thread sampler([&] {
        while (!stopChaos) {
            rss.push_back(procValue(child.pid(), "VmRSS:"));
            fds.push_back(openDescriptors(child.pid()));
            for (int i = 0; i < 10 && !stopChaos; ++i) std::this_thread::sleep_for(100ms);
        }
    });

    streamer.join();
    streamEnded = true;
    // The storm goes on a little; SIGINT comes at a random moment in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + rng() % 2000));
    stopPings = true;
    pinger.join();
    const auto sigint = Clock::now();
    child.signal(SIGINT);
    const int code = child.wait(10s);
    const double exitMs = msSince(sigint);
    stopChaos = true;
    for (std::thread& t : storm) t.join();
    sampler.join();
    ringDone = true;
    follower.join();
    control.close();
    const double ran = msSince(t0) / 1000;

    if (code != 0) fail("exit code " + std::to_string(code) + " after SIGINT");
    if (exitMs > 100) fail("the engine took " + std::to_string(exitMs) + " ms to end after SIGINT");
    // The shutdown line, followed at most by the count of a session's losses.
    const std::string shutdown = "[engine] Shutting down.\n";
    const size_t at = child.out().rfind(shutdown);
    const std::string after = at == std::string::npos ? "" : child.out().substr(at + shutdown.size());
    if (at == std::string::npos ||
        (!after.empty() && (after.rfind("[engine] Losses: ", 0) != 0 || after.find('\n') != after.size() - 1))) {
        fail("stdout does not end with the shutdown line");
    }

    // The ring: one block per sequence number. Where nothing was lost or reordered
    // in the last three packets, the block is the tone as a reference decode gives
    // it (an overtaken packet may be played as lost, since playout does not wait,
    // and the decoder takes a few blocks to forget a concealment); nowhere is it
    // louder than the tone, as the loud datagrams of others would be.
    const std::vector<float> reference = referenceDecode(st.packets, st.lost);
    if (ring.size() != reference.size()) {
        fail("the ring got " + std::to_string(ring.size() / 2) + " frames for " + std::to_string(st.packets.size()) +
             " sequence numbers (" + std::to_string(reference.size() / 2) + " expected)");
    }
    const double toneRms = 0.25 / std::sqrt(2.0);
    size_t cleanBlocks = 0, badBlocks = 0, loudBlocks = 0;
    std::string where;
    const size_t blocks = std::min(ring.size(), reference.size()) / (2 * 960);
    for (size_t b = 0; b < blocks; ++b) {
        double signal = 0, error = 0, energy = 0;
        for (size_t k = b * 1920; k < (b + 1) * 1920; ++k) {
            signal += double(reference[k]) * reference[k];
            error += double(ring[k] - reference[k]) * (ring[k] - reference[k]);
            energy += double(ring[k]) * ring[k];
        }
        if (std::sqrt(energy / 1920) > toneRms * 1.5) ++loudBlocks;
        bool clean = b >= 3;
        for (size_t j = b >= 3 ? b - 3 : 0; j <= b && clean; ++j) clean = !st.lost[j] && !st.overtaken[j];
        if (!clean) continue;
        ++cleanBlocks;
        if (error * 10 > signal) {  // worse than 10 dB below the tone
            ++badBlocks;
            if (badBlocks <= 10) where += " " + std::to_string(b);
        }
    }
    if (badBlocks)
        fail(std::to_string(badBlocks) + " of " + std::to_string(cleanBlocks) +
             " unimpaired blocks do not carry the tone (blocks" + where + ")");
    if (loudBlocks) fail(std::to_string(loudBlocks) + " blocks louder than the tone: someone else's audio played");
    const size_t mismatched = badBlocks;

    // Flat after warm-up: resident memory within 1 MiB of its warm level, descriptors
    // within the clients the server may hold.
    const size_t warm = std::max<size_t>(5, rss.size() * 3 / 10);
    long rssWarm = 0, rssMax = 0;
    int fdWarm = 0, fdMax = 0;
    if (rss.size() > warm) {
        rssWarm = rss[warm];
        fdWarm = fds[warm];
        for (size_t i = warm; i < rss.size(); ++i) {
            rssMax = std::max(rssMax, rss[i]);
            fdMax = std::max(fdMax, fds[i]);
        }
        if (rssMax - rssWarm > 1024)
            fail("resident memory grew from " + std::to_string(rssWarm) + " to " + std::to_string(rssMax) +
                 " kB after warm-up");
        if (fdMax > fdWarm + 10)
            fail("open descriptors grew from " + std::to_string(fdWarm) + " to " + std::to_string(fdMax) +
                 " after warm-up");
    }

    std::sort(pings.rtts.begin(), pings.rtts.end());
    auto pct = [&](double p) { return pings.rtts.empty() ? 0.0 : pings.rtts[size_t(p * (pings.rtts.size() - 1))]; };
    size_t lostCount = static_cast<size_t>(std::count(st.lost.begin(), st.lost.end(), true));
    std::printf(
        "[chaos] ran %.0f s: %zu packets streamed (%zu lost on purpose), ring %zu frames, %zu unimpaired blocks off\n",
        ran, st.packets.size(), lostCount, ring.size() / 2, mismatched);
    std::printf(
        "[chaos] pings: %zu answered, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %zu above %.0f ms, %d unanswered\n",
        pings.rtts.size(), pct(0.5), pct(0.99), pct(1.0), pings.slow, pingLimitMs, pings.unanswered);
    std::printf("[chaos] engine RSS %ld kB warm, %ld kB max; descriptors %d warm, %d max\n", rssWarm, rssMax, fdWarm,
                fdMax);
    std::printf("[chaos] SIGINT: exit %d after %.1f ms\n", code, exitMs);
    std::printf("[chaos] garbage datagrams: %llu (%.0f a second)\n",
                static_cast<unsigned long long>(garbageSent.load()), garbageSent.load() / ran);
    const size_t warnLines = static_cast<size_t>(std::count(child.err().begin(), child.err().end(), '\n'));
    std::printf("[chaos] engine stderr: %zu lines (%zu bytes)\n", warnLines, child.err().size());
    for (const std::string& f : failures) std::printf("[chaos] FAIL: %s\n", f.c_str());
    if (!failures.empty()) {
        const std::string& err = child.err();
        std::printf("[chaos] engine stderr, last lines:\n%s",
                    err.substr(err.size() > 2000 ? err.size() - 2000 : 0).c_str());
        const std::string& out = child.out();
        std::printf("[chaos] engine stdout, last lines:\n%s",
                    out.substr(out.size() > 2000 ? out.size() - 2000 : 0).c_str());
    }
    std::printf(failures.empty() ? "[chaos] all held\n" : "[chaos] FAILED\n");
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string engine;
    int seconds = 60;
    unsigned seed = std::random_device{}();
    double pingLimit = 50;
    std::string storms = "garbage,churn,idle,abuse";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        if (k == "--engine") engine = argv[i + 1];
        else if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
        else if (k == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (k == "--ping-limit-ms") pingLimit = std::atof(argv[i + 1]);
        else if (k == "--storms") storms = argv[i + 1];
    }
    if (engine.empty() || seconds < 5) {
        std::fprintf(stderr,
                     "usage: wv-chaos --engine PATH [--seconds N>=5] [--seed S] [--ping-limit-ms M] [--storms LIST]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return run(engine, seconds, seed, pingLimit, storms);
}
