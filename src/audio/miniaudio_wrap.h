#pragma once
// miniaudio as this program builds it: PulseAudio only (PipeWire serves it too), no decoders or engine.
// A system header, so the library's own code is not held to our warnings.
#pragma GCC system_header

#define MA_ENABLE_ONLY_SPECIFIC_BACKENDS
#define MA_ENABLE_PULSEAUDIO
#define MA_NO_DECODING
#define MA_NO_ENCODING
#define MA_NO_RESOURCE_MANAGER
#define MA_NO_NODE_GRAPH
#define MA_NO_ENGINE
#define MA_NO_GENERATION

#include <miniaudio.h>
