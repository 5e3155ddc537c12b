/*
 * Takes the first backend in the list that connects, or a NullSink when none does.
 */
#include "output/sink_backends.h"

#include "output/null_sink.h"

SinkChoice connectSink(std::span<const SinkFactory> backends) {
    SinkChoice choice;
    const char* firstWarning = nullptr;
    for (const SinkFactory create : backends) {
        std::unique_ptr<AudioSink> sink = create();
        const bool connected = sink->connect();
        // The first non-null warning is kept even if a later backend connects; it is passed on
        // only when the chosen sink misses the cable.
        if (!firstWarning) firstWarning = sink->missingWarning();
        if (connected) {
            choice.sink = std::move(sink);
            break;
        }
    }
    if (!choice.sink) {
        choice.sink = std::make_unique<NullSink>();
        if (!firstWarning) firstWarning = choice.sink->missingWarning();
    }
    if (!choice.sink->reachesCable()) choice.missingWarning = firstWarning;
    return choice;
}
