// Splitting a source into two mono sources, its first and second channel.
#pragma once

#include <utility>

#include "app/result.hpp"
#include "media/source.hpp"

namespace morvane::media {

struct SplitSide {
  SourceInfo info;
  SourcePtr source;
};

// Writes "split-left-<id>.wav" and "split-right-<id>.wav" in the sources folder and makes their
// sources; registers nothing. "err.audioNotSaved" when a file cannot be written.
Result<std::pair<SplitSide, SplitSide>> split_stereo(const Source& source);

}  // namespace morvane::media
