// The command families of this build, in the order in which a sub-command is
// looked for: Playlist, Renderer, CharGen, OverlayHTML, Preview, Live, Mixer,
// Writer. Each family lives in a file of its own that defines its table of
// CommandEntry and a function returning its CommandFamily; adding a family
// means adding that file and one line here.
#include "engine_server.h"

namespace caldre::host {

CommandFamily PlaylistFamily();
CommandFamily RendererFamily();
CommandFamily CharGenFamily();
CommandFamily OverlayHTMLFamily();
CommandFamily PreviewFamily();
CommandFamily LiveFamily();
CommandFamily MixerFamily();
CommandFamily WriterFamily();

std::vector<CommandFamily> CommandFamilies() {
  return {PlaylistFamily(), RendererFamily(), CharGenFamily(), OverlayHTMLFamily(),
          PreviewFamily(),  LiveFamily(),     MixerFamily(),   WriterFamily()};
}

}  // namespace caldre::host
