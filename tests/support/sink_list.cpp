// Prints the names of this build's cable backends, one a line, in the order the
// engine tries them; for the process tests, which drive builds of either platform
// from the host and expect the sink's lines under the name the build gives it.
//   wv-sink-list

#include <cstdio>

#include "output/sink_backends.h"

int main() {
    for (const SinkFactory create : sinkBackends()) std::printf("%s\n", create()->name());
    return 0;
}
