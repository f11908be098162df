/*
 * Offers the back end through a single factory that names no PulseAudio type.
 */
#pragma once

#include <memory>

#include "audio_io/device.hpp"

namespace morvane::audio_io {

std::shared_ptr<Host> make_pulse_host();

}  // namespace morvane::audio_io
