#include "output/null_sink.h"
#include "output/pulse_sink.h"
#include "output/sink_backends.h"

std::span<const SinkFactory> sinkBackends() {
    // The cable through the audio server's libpulse interface, else none.
    static constexpr SinkFactory kBackends[] = {
        &makeSink<PulseSink>,
        &makeSink<NullSink>,
    };
    return kBackends;
}
