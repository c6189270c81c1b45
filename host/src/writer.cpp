// The Writer command family. Writers: objects of the writer module that record another object's output to a file, with an event sink.
// The family's commands come with its own work; the create command is the
// shared create step.
#include <iterator>

#include "object_steps.h"

namespace caldre::host {

namespace {

void WriterCreate(CommandContext& ctx) { CreateStep(ctx, ObjectKind::kWriter); }

const CommandEntry kWriterCommands[] = {
    {"WriterCreate", WriterCreate},
};

}  // namespace

CommandFamily WriterFamily() { return {"Writer", kWriterCommands, std::size(kWriterCommands)}; }

}  // namespace caldre::host
