// The Preview command family. Previews: objects of the preview module that show another object's output.
// The family's commands come with its own work; the create command is the
// shared create step.
#include <iterator>

#include "object_steps.h"

namespace caldre::host {

namespace {

void PreviewCreate(CommandContext& ctx) { CreateStep(ctx, ObjectKind::kPreview); }

const CommandEntry kPreviewCommands[] = {
    {"PreviewCreate", PreviewCreate},
};

}  // namespace

CommandFamily PreviewFamily() { return {"Preview", kPreviewCommands, std::size(kPreviewCommands)}; }

}  // namespace caldre::host
