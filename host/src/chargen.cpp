// The CharGen command family. Character generators: objects of the character-generator plug-in module, attached to other objects' plug-in chains.
// The family's commands come with its own work; the create command is the
// shared create step.
#include <iterator>

#include "object_steps.h"

namespace caldre::host {

namespace {

void CharGenCreate(CommandContext& ctx) { CreateStep(ctx, ObjectKind::kCharGen); }

const CommandEntry kCharGenCommands[] = {
    {"CharGenCreate", CharGenCreate},
};

}  // namespace

CommandFamily CharGenFamily() { return {"CharGen", kCharGenCommands, std::size(kCharGenCommands)}; }

}  // namespace caldre::host
