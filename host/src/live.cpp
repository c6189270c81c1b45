// The Live command family. Live inputs: capture objects of the live-input module over the device plug-ins.
// The family's commands come with its own work; the create command is the
// shared create step.
#include <iterator>

#include "object_steps.h"

namespace caldre::host {

namespace {

void LiveCreate(CommandContext& ctx) { CreateStep(ctx, ObjectKind::kLive); }

const CommandEntry kLiveCommands[] = {
    {"LiveCreate", LiveCreate},
};

}  // namespace

CommandFamily LiveFamily() { return {"Live", kLiveCommands, std::size(kLiveCommands)}; }

}  // namespace caldre::host
