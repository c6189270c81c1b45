// The Mixer command family. Mixers: objects of the mixer module, started without a source at creation, with an event sink.
// The family's commands come with its own work; the create command is the
// shared create step.
#include <iterator>

#include "object_steps.h"

namespace caldre::host {

namespace {

void MixerCreate(CommandContext& ctx) { CreateStep(ctx, ObjectKind::kMixer); }

const CommandEntry kMixerCommands[] = {
    {"MixerCreate", MixerCreate},
};

}  // namespace

CommandFamily MixerFamily() { return {"Mixer", kMixerCommands, std::size(kMixerCommands)}; }

}  // namespace caldre::host
