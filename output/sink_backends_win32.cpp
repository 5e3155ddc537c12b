#include "output/null_sink.h"
#include "output/sink_backends.h"
#include "output/wasapi_sink.h"

std::span<const SinkFactory> sinkBackends() {
    // The cable through the system's shared-mode audio streams, else none.
    static constexpr SinkFactory kBackends[] = {
        &makeSink<WasapiSink>,
        &makeSink<NullSink>,
    };
    return kBackends;
}
