// The OverlayHTML command family. HTML page overlays: the overlay plug-in of this system, attached to playlists' and mixers' plug-in chains.
// The family's commands come with its own work; the create command is the
// shared create step.
#include <iterator>

#include "object_steps.h"

namespace caldre::host {

namespace {

void OverlayHTMLCreate(CommandContext& ctx) { CreateStep(ctx, ObjectKind::kOverlayHTML); }

const CommandEntry kOverlayHTMLCommands[] = {
    {"OverlayHTMLCreate", OverlayHTMLCreate},
};

}  // namespace

CommandFamily OverlayHTMLFamily() { return {"OverlayHTML", kOverlayHTMLCommands, std::size(kOverlayHTMLCommands)}; }

}  // namespace caldre::host
