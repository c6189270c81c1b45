// The Renderer command family. Renderers: output objects of the renderer module that play a playlist, mixer, live input or preview out to a device.
// The family's commands come with its own work; the create command is the
// shared create step.
#include <iterator>

#include "object_steps.h"

namespace caldre::host {

namespace {

void RendererCreate(CommandContext& ctx) { CreateStep(ctx, ObjectKind::kRenderer); }

const CommandEntry kRendererCommands[] = {
    {"RendererCreate", RendererCreate},
};

}  // namespace

CommandFamily RendererFamily() { return {"Renderer", kRendererCommands, std::size(kRendererCommands)}; }

}  // namespace caldre::host
