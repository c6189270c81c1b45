// The gains the mix cycle's audio mix gives each stream, from the video
// elements of the active scene that show it.
#pragma once

#include <string>
#include <vector>

#include <scenes/element.h>

namespace mix {

// The scene's elements of type "video", depth first, not descending into
// elements of type "view".
std::vector<KScenes::ElementPtr> VideoElementsCollect(KScenes::CoElement* scene);

// Whether a video element shows the stream at `index` with identifier
// `id`: its "stream_id" when both are non-empty (without case), else its
// "stream_idx" (default 0).
bool StreamElementMatches(KScenes::CoElement* element, int index, const std::u16string& id);

// The linear gain of one stream at scene time t: the sum over the elements
// showing it of 10^(audio_gain / 20), times "alpha" only when "audio_gain"
// is empty; an element counts while shown, or always with an "audio_gain".
// 0 when none shows it.
double StreamGainGet(const std::vector<KScenes::ElementPtr>& videos, int index, const std::u16string& id, double t);

}  // namespace mix
