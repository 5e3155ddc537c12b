// WasapiSink's stream logic against a fake audio client: the format fallbacks that
// Wine never takes (it accepts any format at once), the cut and dropped blocks, and
// the reconnect after the device is invalidated. Only the finding of the device is
// replaced; everything from Initialize on is the sink's own code.

#include <initguid.h>

#include <windows.h>

#include <audioclient.h>
#include <ksmedia.h>
#include <mmreg.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "output/wasapi_sink.h"
#include "support/opus_stream.h"

using namespace std::chrono_literals;

namespace {

// Builds a complete format description, zeroed first, so that two built from the same arguments
// are equal byte for byte and can be compared with memcmp. For 48000 Hz, 2 channels and 32 bits a
// frame takes 2 * 32 / 8 = 8 bytes and a second 384000.
WAVEFORMATEXTENSIBLE extensible(uint32_t rate, uint16_t channels, uint16_t bits, const GUID& sub, DWORD mask) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    // By the Windows convention this counts only the bytes after the plain WAVEFORMATEX, 22 here.
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = mask;
    f.SubFormat = sub;
    return f;
}

class FakeRender;

// An audio client that answers Initialize as the test says, plays nothing by itself
// and keeps every frame written to it.
class FakeClient final : public IAudioClient {
public:
    std::vector<HRESULT> initializeResults;  // per call; S_OK beyond the list
    struct Call {
        DWORD flags;
        WAVEFORMATEXTENSIBLE format;
    };
    // Holds refused attempts too, in order, so a test can check which formats and flags were
    // tried.
    std::vector<Call> calls;
    WAVEFORMATEXTENSIBLE mix = extensible(48000, 2, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x3);
    // Frames queued and not yet played. ReleaseBuffer adds to it and nothing in the fake takes
    // away; a test sets it lower to act as the device playing.
    UINT32 padding = 0;
    HRESULT paddingResult = S_OK;
    HRESULT getBufferResult = S_OK;
    bool nullBuffer = false;  // GetBuffer succeeds without a pointer
    bool bufferHeld = false;  // between a granted GetBuffer and its ReleaseBuffer
    UINT32 bufferFrames = 0;
    bool started = false;
    int getBufferCalls = 0;
    std::vector<uint8_t> played;
    std::vector<uint8_t> scratch;
    uint32_t frameBytes = 0;
    // Starts at 1 for the test's own share, so a count back at 1 means the sink gave back what it
    // took.
    LONG refs = 1;
    FakeRender* render = nullptr;

    FakeClient();
    ~FakeClient();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    // Counts only and never deletes: the Rig owns the client, and the tests read its state after
    // the sink has let go.
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME,
                                         const WAVEFORMATEX* format, LPCGUID) override {
        Call call{flags, {}};
        // The copy is bounded by the 22 bytes the record has for the extension, whatever cbSize
        // says; for a plain format the extension stays zero.
        std::memcpy(&call.format, format, sizeof(WAVEFORMATEX) + std::min<size_t>(format->cbSize, 22));
        calls.push_back(call);
        const size_t i = calls.size() - 1;
        const HRESULT hr = i < initializeResults.size() ? initializeResults[i] : S_OK;
        if (SUCCEEDED(hr)) {
            // The duration comes in units of 100 ns: 4000000 of them (400 ms) at 48000 Hz give
            // 19200 frames, at 44100 Hz 17640. A refused attempt leaves the sizes as they were.
            bufferFrames = static_cast<UINT32>(format->nSamplesPerSec * duration / 10000000);
            frameBytes = format->nBlockAlign;
        }
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        *frames = bufferFrames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override {
        *frames = padding;
        return paddingResult;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override {
        // The caller of GetMixFormat frees the result with CoTaskMemFree, so the copy must come
        // from the matching allocator.
        auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        *copy = mix;
        *format = &copy->Format;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override {
        started = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        started = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** out) override;
};

// The render half of the fake. It keeps no stream state of its own but works on the client's:
// GetBuffer lends scratch, the sink fills it, and ReleaseBuffer appends it to played and raises
// the padding.
class FakeRender final : public IAudioRenderClient {
public:
    explicit FakeRender(FakeClient& c) : client(c) {}
    FakeClient& client;
    LONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
        // Counted before any check, so that refused requests count too and an unchanged number
        // proves that none was made.
        ++client.getBufferCalls;
        if (FAILED(client.getBufferResult)) return client.getBufferResult;
        // As the real client: a granted buffer must be released before the next.
        if (client.bufferHeld) return AUDCLNT_E_OUT_OF_ORDER;
        // With 18900 of 19200 frames queued, a request for more than 300 fails. The subtraction is
        // unsigned, so a test must keep padding at or below bufferFrames.
        if (frames > client.bufferFrames - client.padding) return AUDCLNT_E_BUFFER_TOO_LARGE;
        // Filled with nonzero bytes, so that frames the sink leaves unwritten do not pass for
        // silence.
        client.scratch.assign(size_t{frames} * client.frameBytes, 0xCD);
        *data = client.nullBuffer ? nullptr : client.scratch.data();
        // Set even when the pointer handed out is null: the grant stands and has to be given back.
        client.bufferHeld = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
        // No flag is expected, so a release marked as silent would fail the test.
        EXPECT_EQ(flags, 0u);
        if (!client.bufferHeld) return AUDCLNT_E_OUT_OF_ORDER;
        client.bufferHeld = false;
        // Only the released frames count as played; a release of 0 gives the buffer back without
        // adding sound or padding.
        client.played.insert(client.played.end(), client.scratch.begin(),
                             client.scratch.begin() + size_t{frames} * client.frameBytes);
        client.padding += frames;
        return S_OK;
    }
};

FakeClient::FakeClient() : render(new FakeRender(*this)) {}
FakeClient::~FakeClient() { delete render; }

HRESULT FakeClient::GetService(REFIID riid, void** out) {
    if (!IsEqualGUID(riid, IID_IAudioRenderClient)) return E_NOINTERFACE;
    // The pointer handed out carries its own reference, by the COM rule, which the sink must
    // release.
    render->AddRef();
    *out = static_cast<IAudioRenderClient*>(render);
    return S_OK;
}

// A sink whose finder hands out the given clients in turn (none left: not found).
struct Rig {
    // Held by pointer, so the reference add() returns stays valid when a later add() makes the
    // vector grow.
    std::vector<std::unique_ptr<FakeClient>> clients;
    size_t next = 0;
    int finds = 0;
    // Declared last and so destroyed first, while the clients it may still release are alive. The
    // finder captures this, so a Rig must stay where it was built.
    WasapiSink sink{[this] {
        ++finds;
        if (next >= clients.size()) return WasapiSink::Device{nullptr, true};
        FakeClient* c = clients[next++].get();
        c->AddRef();
        return WasapiSink::Device{c, false};
    }};
    FakeClient& add() {
        clients.push_back(std::make_unique<FakeClient>());
        return *clients.back();
    }
};

const DWORD kPlain = AUDCLNT_STREAMFLAGS_NOPERSIST;
const DWORD kConvert = AUDCLNT_STREAMFLAGS_NOPERSIST | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                       AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;

bool isStreamFormat(const WAVEFORMATEXTENSIBLE& f) {
    const WAVEFORMATEXTENSIBLE want = extensible(48000, 2, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x3);
    return std::memcmp(&f, &want, sizeof f) == 0;
}

TEST(WasapiSink, TheStreamFormatComesFirstThenTheSystemsConverter) {
    for (const bool firstRefused : {false, true}) {
        SCOPED_TRACE(firstRefused ? "first attempt refused" : "first attempt taken");
        Rig rig;
        FakeClient& c = rig.add();
        if (firstRefused) c.initializeResults = {AUDCLNT_E_UNSUPPORTED_FORMAT};
        testing::internal::CaptureStdout();
        ASSERT_TRUE(rig.sink.connect());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "[engine] WASAPI sink connected to CABLE Input (19200 frames @ 48000 Hz)\n");
        ASSERT_EQ(c.calls.size(), firstRefused ? 2u : 1u);
        EXPECT_EQ(c.calls[0].flags, kPlain);
        EXPECT_TRUE(isStreamFormat(c.calls[0].format));
        if (firstRefused) {
            EXPECT_EQ(c.calls[1].flags, kConvert);
            EXPECT_TRUE(isStreamFormat(c.calls[1].format));
        }
        EXPECT_TRUE(c.started);
        // False even with the conversion flags set: then the system converts, and the sink passes
        // its frames on unchanged.
        EXPECT_FALSE(rig.sink.converting());

        const std::vector<float> tone = makeTone(960);
        EXPECT_EQ(rig.sink.write(tone.data(), 960), 960u);
        ASSERT_EQ(c.played.size(), tone.size() * sizeof(float));
        EXPECT_EQ(std::memcmp(c.played.data(), tone.data(), c.played.size()), 0) << "the frames as they came";

        rig.sink.close();
        rig.sink.close();
        EXPECT_FALSE(c.started);
        EXPECT_EQ(c.refs, 1) << "every reference the sink took is released";
        EXPECT_EQ(c.render->refs, 1);
    }
}

TEST(WasapiSink, OnTheMixFormatTheSinkConvertsSoPitchAndLayoutStayRight) {
    Rig rig;
    FakeClient& c = rig.add();
    // Two refusals use up both attempts with the stream format and leave the mix format.
    c.initializeResults = {AUDCLNT_E_UNSUPPORTED_FORMAT, AUDCLNT_E_UNSUPPORTED_FORMAT};
    c.mix = extensible(44100, 2, 16, KSDATAFORMAT_SUBTYPE_PCM, 0x3);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rig.sink.connect());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[engine] WASAPI sink connected to CABLE Input (17640 frames @ 44100 Hz)\n");
    ASSERT_EQ(c.calls.size(), 3u);
    EXPECT_EQ(c.calls[2].flags, kPlain);
    EXPECT_EQ(std::memcmp(&c.calls[2].format, &c.mix, sizeof c.mix), 0) << "the third attempt uses the mix format";
    EXPECT_TRUE(rig.sink.converting());

    // One second of the tone, 960 frames at a time, as the device plays it.
    for (int b = 0; b < 50; ++b) {
        const std::vector<float> tone = makeTone(960, 0.5f, b * 960);
        // Acts as the device having played everything; without it the buffer would be full after
        // about 20 blocks, 17640 / 882.
        c.padding = 0;
        // A full block becomes 960 * 44100 / 48000 = 882 frames; the bound leaves room for a first
        // block shortened by the converter's lag.
        EXPECT_GT(rig.sink.write(tone.data(), 960), 800u);
    }
    std::vector<int16_t> samples(c.played.size() / 2);
    std::memcpy(samples.data(), c.played.data(), c.played.size());
    const size_t frames = samples.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 44100.0, 200.0);
    for (int ch = 0; ch < 2; ++ch) {
        int rising = 0, peak = 0;
        // Skips the first 2205 frames, 50 ms, so that the start of the conversion does not count.
        for (size_t i = 2205 + 1; i < frames; ++i) {
            // One rise through zero per period. 440 Hz over the remaining 41895 or so frames (0.95
            // s) gives 418 rises, and 418 * 44100 / 41895 is 440 again.
            rising += samples[2 * (i - 1) + ch] < 0 && samples[2 * i + ch] >= 0;
            peak = std::max(peak, std::abs(int{samples[2 * i + ch]}));
        }
        const double hz = rising * 44100.0 / static_cast<double>(frames - 2205);
        // The channels carry different tones, so swapped or mixed channels show. The peak expected
        // below is the tone's 0.5 of the 16-bit range, 32768 / 2.
        EXPECT_NEAR(hz, ch == 0 ? 440.0 : 660.0, 3.0) << "channel " << ch;
        EXPECT_NEAR(peak, 16384, 400) << "channel " << ch;
    }
}

TEST(WasapiSink, RefusesWhatItCannotFeed) {
    struct Case {
        const char* name;
        std::vector<HRESULT> results;
        WAVEFORMATEXTENSIBLE mix;
        const char* err;
    };
    // In the first case a third attempt would succeed, as the list ends after two refusals, so the
    // refusal has to come from the sink itself. In the second the client refuses all three and
    // connect() fails without a message.
    const Case cases[] = {
        {"8-bit mix format",
         {AUDCLNT_E_UNSUPPORTED_FORMAT, AUDCLNT_E_UNSUPPORTED_FORMAT},
         extensible(22050, 1, 8, KSDATAFORMAT_SUBTYPE_PCM, 0x4),
         "[engine] WARN: WASAPI sink cannot convert to the format of CABLE Input (tag 0xFFFE, 22050 Hz, 1 channels, "
         "8 bits) ??render to CABLE Input unavailable\n"},
        {"every attempt refused",
         {E_FAIL, E_FAIL, E_FAIL},
         extensible(44100, 2, 16, KSDATAFORMAT_SUBTYPE_PCM, 0x3),
         ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Rig rig;
        FakeClient& c = rig.add();
        c.initializeResults = k.results;
        c.mix = k.mix;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rig.sink.connect());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
        EXPECT_EQ(c.refs, 1) << "the client is released";
        const std::vector<float> tone = makeTone(960);
        EXPECT_EQ(rig.sink.write(tone.data(), 960), 0u);
    }
}

TEST(WasapiSink, NoCableIsReportedAndLaterWritesDoNothing) {
    Rig rig;  // no clients: not found
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.sink.connect());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[engine] VB-Cable not found ??render to CABLE Input unavailable\n");
    const std::vector<float> tone = makeTone(960);
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 0u);
    EXPECT_EQ(rig.finds, 1) << "a cable missing from the start is not searched for again";
}

TEST(WasapiSink, WritesAreCutToTheRoomAndAFullBufferDropsTheBlock) {
    Rig rig;
    FakeClient& c = rig.add();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rig.sink.connect());
    testing::internal::GetCapturedStdout();
    const std::vector<float> tone = makeTone(960);

    c.padding = 19200 - 300;
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 300u);
    ASSERT_EQ(c.played.size(), 300u * 8);
    EXPECT_EQ(std::memcmp(c.played.data(), tone.data(), 300 * 8), 0) << "the start of the block";

    // The 300 frames just written brought the padding to 19200, so no room is left.
    const int calls = c.getBufferCalls;
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 0u);
    EXPECT_EQ(c.getBufferCalls, calls) << "full: no buffer asked for, the block dropped whole";

    // A failed call loses that block only.
    c.padding = 0;
    // An error other than an invalidated device, so the stream stays open and the next block goes
    // through.
    c.getBufferResult = E_FAIL;
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 0u);
    c.getBufferResult = S_OK;
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 960u);
    EXPECT_TRUE(rig.sink.connected());
}

TEST(WasapiSink, ReportsItsFillAndGivesBackAGrantedBufferWithoutAPointer) {
    Rig rig;
    FakeClient& c = rig.add();
    EXPECT_EQ(rig.sink.queuedFrames(), -1) << "not connected";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rig.sink.connect());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rig.sink.queuedFrames(), 0);
    const std::vector<float> tone = makeTone(960);
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 960u);
    EXPECT_EQ(rig.sink.queuedFrames(), 960);
    c.padding = 1234;
    EXPECT_EQ(rig.sink.queuedFrames(), 1234);
    c.paddingResult = E_FAIL;
    EXPECT_EQ(rig.sink.queuedFrames(), -1) << "unknown when the call fails";
    c.paddingResult = S_OK;

    // A buffer granted without a pointer loses that block, and is given back: or
    // every later GetBuffer would fail out of order.
    c.nullBuffer = true;
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 0u);
    EXPECT_FALSE(c.bufferHeld);
    c.nullBuffer = false;
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 960u);
    // Still 1234 before this block: the buffer without a pointer was given back with 0 frames, or
    // the fill would have grown.
    EXPECT_EQ(rig.sink.queuedFrames(), 1234 + 960);
}

TEST(WasapiSink, InvalidatedDeviceIsWarnedOnceAndReopenedAtMostOnceASecond) {
    Rig rig;
    FakeClient& first = rig.add();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(rig.sink.connect());
    testing::internal::GetCapturedStdout();
    const std::vector<float> tone = makeTone(960);

    // The loss shows in the padding query. The 20 writes follow one another well within a second,
    // so they all belong to one loss: one warning and no new search.
    first.paddingResult = AUDCLNT_E_DEVICE_INVALIDATED;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.sink.write(tone.data(), 960), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[engine] WARN: WASAPI sink lost CABLE Input ??level meter only until it is back\n");
    EXPECT_FALSE(rig.sink.connected());
    EXPECT_EQ(first.refs, 1) << "the dead stream is released";
    EXPECT_EQ(rig.finds, 1) << "no search within the first second";

    // Still gone a second later: one quiet attempt, then none for another second.
    std::this_thread::sleep_for(1100ms);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rig.sink.write(tone.data(), 960), 0u);
    // One search by connect() and one by the first of these writes; the finder has no client left,
    // so the sink stays lost.
    EXPECT_EQ(rig.finds, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "warned once only";

    // Becomes the finder's next client, since the failed search did not advance its index.
    FakeClient& second = rig.add();
    std::this_thread::sleep_for(1100ms);
    testing::internal::CaptureStdout();
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 0u) << "the reopening write leaves the device empty";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[engine] WASAPI sink reconnected to CABLE Input (19200 frames @ 48000 Hz)\n");
    EXPECT_EQ(rig.finds, 3);
    EXPECT_TRUE(rig.sink.connected());
    EXPECT_EQ(rig.sink.queuedFrames(), 0);
    EXPECT_EQ(rig.sink.write(tone.data(), 960), 960u);
    EXPECT_EQ(second.played.size(), 960u * 8);
}

}  // namespace
