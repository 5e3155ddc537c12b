#pragma once

// wrenvox-send's command line.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/send/net_impairer.h"
#include "tools/send/raw_pcm_source.h"

// The sender's exit codes, distinct so that scripts can tell the failures apart.
enum SendExit : int {
    kSendOk = 0,
    kSendFailed = 1,       // a file, socket or encoder failed
    kSendUsage = 2,        // bad command line
    kSendPinRejected = 3,  // the engine answered hello_err
    kSendRefused = 4,      // nothing listens on the control port, or it hung up unanswered
    kSendNoAnswer = 5,     // no connection or no answer within the time-out
    kSendControlLost = 6,  // the control connection ended while streaming
};

enum class SourceKind { None, Wav, Tone, Stdin };

struct SendOptions {
    SourceKind source = SourceKind::None;
    std::string wavPath;
    double toneHz = 0;
    float amplitude = 0.5f;
    RawFormat rawFormat = RawFormat::S16le;
    int rawChannels = 2;
    int rawRate = 48000;
    bool loop = false;

    int bitrate = 64000;
    int fecPercent = 0;

    std::string host = "127.0.0.1";
    uint16_t port = 47810;
    uint16_t controlPort = 47811;
    bool control = true;
    std::string pin;  // from --pin or WRENVOX_PIN; never printed
    int mode = -1;    // -1: no mode line
    int timeoutMs = 5000;

    uint32_t firstSeq = 0;
    ImpairSettings impair;
    double clockPpm = 0;  // the packet clock's error: positive runs fast

    double seconds = 0;    // 0: no limit
    uint64_t packets = 0;  // 0: no limit

    bool help = false;
    bool version = false;
};

// Parses argv[1..]. `envPin` is WRENVOX_PIN (null when unset); --pin wins over it.
// False with a message in `error` for a bad command line.
[[nodiscard]] bool parseSendOptions(const std::vector<std::string>& args, const char* envPin, SendOptions& out,
                                    std::string& error);

// The --help text, for standard output.
std::string sendUsageText();
