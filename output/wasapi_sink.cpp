// Interfaces are named by __uuidof, which MSVC and mingw-w64 both resolve from the
// headers. The sub-format GUIDs and the friendly-name property key are DEFINE_GUID
// and DEFINE_PROPERTYKEY constants in both SDKs: initguid.h defines them here, so
// no import library has to provide them.
#include <initguid.h>

#include <windows.h>

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>

#include "output/wasapi_sink.h"

namespace {

using Clock = SinkRecovery::Clock;

constexpr REFERENCE_TIME kBufferDuration = 4000000;  // 400 ms in 100 ns units
constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_NOPERSIST;
// The system's own converter, asked for when the device refuses the stream's format.
constexpr DWORD kConvertFlags = AUDCLNT_STREAMFLAGS_NOPERSIST | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
constexpr uint32_t kMaxBlockFrames = 960;
constexpr uint32_t kFrameBytes = 2 * sizeof(float);

// An owned COM interface pointer.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* p) : p_(p) {}
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p_(other.detach()) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.detach();
        }
        return *this;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For the out-parameter of a call that hands over a reference.
    void** put() {
        reset();
        return reinterpret_cast<void**>(&p_);
    }
    T** putTyped() {
        reset();
        return &p_;
    }
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// Memory the audio system allocated for us (the mix format).
struct CoTaskMemFreer {
    void operator()(void* p) const { CoTaskMemFree(p); }
};
using MixFormatPtr = std::unique_ptr<WAVEFORMATEX, CoTaskMemFreer>;

// A property value that clears itself.
class PropVariant {
public:
    PropVariant() { PropVariantInit(&value_); }
    ~PropVariant() { PropVariantClear(&value_); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;
    PROPVARIANT* get() { return &value_; }
    const PROPVARIANT& value() const { return value_; }

private:
    PROPVARIANT value_;
};

WAVEFORMATEXTENSIBLE streamFormat() {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = WasapiSink::kRate;
    f.Format.nAvgBytesPerSec = WasapiSink::kRate * kFrameBytes;
    f.Format.nBlockAlign = kFrameBytes;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

// The device's mix format in the converter's terms; false for formats it cannot
// produce (8-bit, 64-bit float, compressed, unknown sub-formats).
bool describe(const WAVEFORMATEX& mix, DeviceFormat& out) {
    WORD tag = mix.wFormatTag;
    out.channelMask = 0;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        if (mix.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return false;
        const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(mix);
        out.channelMask = ext.dwChannelMask;
        if (IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) tag = WAVE_FORMAT_IEEE_FLOAT;
        else if (IsEqualGUID(ext.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) tag = WAVE_FORMAT_PCM;
        else return false;
    }
    if (tag == WAVE_FORMAT_IEEE_FLOAT && mix.wBitsPerSample == 32) out.type = SampleType::Float32;
    else if (tag == WAVE_FORMAT_PCM && mix.wBitsPerSample == 16) out.type = SampleType::Int16;
    else if (tag == WAVE_FORMAT_PCM && mix.wBitsPerSample == 24) out.type = SampleType::Int24;
    else if (tag == WAVE_FORMAT_PCM && mix.wBitsPerSample == 32) out.type = SampleType::Int32;
    else return false;
    out.rate = mix.nSamplesPerSec;
    out.channels = mix.nChannels;
    out.bytesPerSample = static_cast<uint16_t>(mix.wBitsPerSample / 8);
    return mix.nBlockAlign == out.bytesPerFrame();
}

// Errors after which the stream is dead for good and only a new one will do.
bool deviceGone(HRESULT hr) {
    return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING ||
           hr == AUDCLNT_E_RESOURCES_INVALIDATED;
}

// The system's cable: the first active render endpoint, in enumeration order,
// whose friendly name contains "CABLE Input".
WasapiSink::Device findCable() {
    // Already initialised on this thread is fine too, so the result is not examined.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                enumerator.put()))) {
        return {};
    }
    ComPtr<IMMDeviceCollection> devices;
    const HRESULT hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, devices.putTyped());
    enumerator.reset();
    if (FAILED(hr) || !devices) return {};
    UINT count = 0;
    if (FAILED(devices->GetCount(&count))) count = 0;

    ComPtr<IMMDevice> chosen;
    for (UINT i = 0; i < count && !chosen; ++i) {
        ComPtr<IMMDevice> device;
        if (FAILED(devices->Item(i, device.putTyped()))) continue;
        ComPtr<IPropertyStore> store;
        if (FAILED(device->OpenPropertyStore(STGM_READ, store.putTyped()))) continue;
        PropVariant name;
        if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, name.get())) && name.value().vt == VT_LPWSTR &&
            name.value().pwszVal && std::wcsstr(name.value().pwszVal, L"CABLE Input")) {
            chosen = std::move(device);
        }
    }
    devices.reset();
    if (!chosen) return {nullptr, true};

    IAudioClient* client = nullptr;
    if (FAILED(chosen->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client)))) {
        return {};
    }
    return {client, false};
}

}  // namespace

WasapiSink::WasapiSink(DeviceFinder finder)
    : AudioSink(kName, kMissingWarning), finder_(finder ? std::move(finder) : DeviceFinder(&findCable)) {}

bool WasapiSink::connect() {
    close();
    if (!open(false)) return false;
    reportConnected(bufferFrames_, rate_);
    return true;
}

bool WasapiSink::open(bool quiet) {
    const Device device = finder_();
    if (!device.client) {
        if (device.notFound && !quiet) {
            std::fputs("[engine] VB-Cable not found ??render to CABLE Input unavailable\n", stderr);
        }
        return false;
    }
    return startStream(device.client, quiet);
}

bool WasapiSink::startStream(IAudioClient* rawClient, bool quiet) {
    ComPtr<IAudioClient> client(rawClient);
    const WAVEFORMATEXTENSIBLE format = streamFormat();
    HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0, &format.Format,
                                    nullptr);
    if (FAILED(hr)) {
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, kConvertFlags, kBufferDuration, 0, &format.Format, nullptr);
    }
    uint32_t rate = kRate;
    bool converting = false;
    if (FAILED(hr)) {
        // Last resort: the device's own format, converted here. The frames must match
        // what the stream was opened with, or the cable would carry the wrong pitch,
        // channel layout or noise.
        WAVEFORMATEX* raw = nullptr;
        if (FAILED(client->GetMixFormat(&raw)) || !raw) return false;
        const MixFormatPtr mix(raw);
        DeviceFormat device;
        if (!describe(*mix, device) || !converter_.init(device, kMaxBlockFrames)) {
            if (!quiet) {
                std::fprintf(stderr,
                             "[engine] WARN: WASAPI sink cannot convert to the format of CABLE Input "
                             "(tag 0x%04X, %u Hz, %u channels, %u bits) ??render to CABLE Input unavailable\n",
                             unsigned{mix->wFormatTag}, unsigned(mix->nSamplesPerSec), unsigned{mix->nChannels},
                             unsigned{mix->wBitsPerSample});
            }
            return false;
        }
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, kStreamFlags, kBufferDuration, 0, mix.get(), nullptr);
        if (FAILED(hr)) {
            converter_.close();
            return false;
        }
        rate = device.rate;
        converting = true;
    }

    UINT32 frames = 0;
    if (FAILED(client->GetBufferSize(&frames))) frames = 0;
    ComPtr<IAudioRenderClient> render;
    if (FAILED(client->GetService(__uuidof(IAudioRenderClient), render.put())) || !render) {
        converter_.close();
        return false;
    }
    client->Start();
    audioClient_ = client.detach();
    renderClient_ = render.detach();
    bufferFrames_ = frames;
    rate_ = rate;
    converting_ = converting;
    started_ = true;
    return true;
}

uint32_t WasapiSink::write(const float* frames, uint32_t count) {
    if (!started_) {
        if (!recovery_.attemptDue(Clock::now()) || !open(true)) return 0;
        recovery_.reset();
        reportReconnected(bufferFrames_, rate_);
        // Nothing written yet: the playout sees an empty device and builds the fill
        // to its target before the audio (see PulseSink::write).
        return 0;
    }
    if (!renderClient_ || count == 0) return 0;

    UINT32 padding = 0;
    HRESULT hr = audioClient_->GetCurrentPadding(&padding);
    if (FAILED(hr)) {
        if (deviceGone(hr)) lose();
        return 0;
    }
    const uint32_t room = padding < bufferFrames_ ? bufferFrames_ - padding : 0;
    if (room == 0) return 0;  // full: the whole block is dropped
    // Converting also feeds the resampler, so it happens only once there is room.
    const uint32_t ready = converting_ ? converter_.convert(frames, count) : count;
    const uint32_t n = std::min(ready, room);
    if (n == 0) return 0;

    BYTE* data = nullptr;
    hr = renderClient_->GetBuffer(n, &data);
    if (FAILED(hr)) {
        if (deviceGone(hr)) lose();
        return 0;
    }
    if (!data) {
        // A granted buffer must be given back even when unusable, or every later
        // GetBuffer fails with AUDCLNT_E_OUT_OF_ORDER.
        renderClient_->ReleaseBuffer(0, 0);
        return 0;
    }
    if (converting_) converter_.store(data, n);
    else std::memcpy(data, frames, size_t{n} * kFrameBytes);
    renderClient_->ReleaseBuffer(n, 0);
    return n;
}

int64_t WasapiSink::queuedFrames() {
    if (!started_ || !audioClient_) return -1;
    UINT32 padding = 0;
    if (FAILED(audioClient_->GetCurrentPadding(&padding))) return -1;
    return padding;
}

void WasapiSink::lose() {
    releaseStream();
    if (recovery_.lose(Clock::now())) reportLost();
}

void WasapiSink::releaseStream() {
    if (audioClient_) {
        audioClient_->Stop();
        audioClient_->Release();
    }
    if (renderClient_) renderClient_->Release();
    audioClient_ = nullptr;
    renderClient_ = nullptr;
    bufferFrames_ = 0;
    started_ = false;
    converting_ = false;
    rate_ = kRate;
    converter_.close();
}

void WasapiSink::close() {
    releaseStream();
    recovery_.reset();
}
