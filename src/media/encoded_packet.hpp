#pragma once

// The encoders' packet type; it is defined with the muxer, which sits below them.
#include "webm/encoded_packet.hpp"
