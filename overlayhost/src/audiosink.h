// The page's audio leaves the web process through an element of our own: a
// GStreamer "Sink/Audio" element ranked above every system sink, so that
// WebKit's automatic choice of audio sink takes it. It writes whole blocks of
// interleaved PCM, each with its format, into the ring of browser/audioring.h
// and signals the page engine through an eventfd; it never waits for the
// reader. It plays in real time against the pipeline's clock.
#pragma once

struct AudioChannel;

// Creates the ring (a sealed memfd) and its eventfd and registers the
// element. Null when either cannot be made or GStreamer does not start.
AudioChannel* AudioChannelCreate();
int AudioChannelMemfd(AudioChannel*);
int AudioChannelEventfd(AudioChannel*);
