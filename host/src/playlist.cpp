// The Playlist command family. Playlists: objects of the playlist module with a file source beside each, named from "Ident", and an event sink whose end of list closes a linked writer.
// The family's commands come with its own work; the create command is the
// shared create step.
#include <iterator>

#include "object_steps.h"

namespace caldre::host {

namespace {

void PlaylistCreate(CommandContext& ctx) { CreateStep(ctx, ObjectKind::kPlaylist); }

const CommandEntry kPlaylistCommands[] = {
    {"PlaylistCreate", PlaylistCreate},
};

}  // namespace

CommandFamily PlaylistFamily() { return {"Playlist", kPlaylistCommands, std::size(kPlaylistCommands)}; }

}  // namespace caldre::host
