#!/usr/bin/env bash
# Makes the media fixtures of the file tests with the ffmpeg command into the
# folder given (made when missing). Every picture carries its frame number as
# a barcode in its top and bottom 16 rows (32 bands across the width, band i
# white when bit i of the number is set) and as text; channel 0 of the counting audio
# carries the sample number (sample n = (n mod 65536) - 32768 as 16-bit PCM,
# the same value / 32768 as float), the other channels sines of 100 x (c+1)
# Hz. Fails (non-zero) when ffmpeg is missing or a file cannot be made.
set -euo pipefail
out=${1:?usage: make_fixtures.sh <folder>}
command -v ffmpeg >/dev/null || { echo "make_fixtures: ffmpeg is missing (scripts/setup.sh installs it)" >&2; exit 1; }
# The stamp is the script's own hash: any change to this script (two branches
# adding fixtures, say) makes every fixture again.
stamp=.fixtures-$(sha256sum "$0" | cut -c1-16)
mkdir -p "$out"
cd "$out"
[ -f "$stamp" ] && exit 0
rm -f .fixtures-*

ff() { ffmpeg -nostdin -v error -y "$@"; }
# Barcode of N (+ offset) over testsrc2 with the number drawn.
bar() {  # size rate [offset]
  local off=${3:-0}
  local draw="drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='%{eif\:n+$off\:d}':x=8:y=24:fontsize=20:fontcolor=white:box=1:boxcolor=black"
  [ -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf ] || draw="null"
  local rows="lt(Y\,16)+gte(Y\,H-16)"
  echo "testsrc2=s=$1:r=$2,$draw,format=yuv444p,geq=lum='if($rows,if(bitand(N+$off,pow(2,floor(X*32/W))),235,16),lum(X,Y))':cb='if($rows,128,cb(X,Y))':cr='if($rows,128,cr(X,Y))'"
}
counter() {  # channels rate
  local e="(mod(n\\,65536)-32768)/32768"
  for ((c = 1; c < $1; c++)); do e="$e|sin(2*PI*$((100 * (c + 1)))*t)"; done
  echo "aevalsrc=$e:s=$2"
}
sines() {  # channels rate
  local e="sin(2*PI*100*t)"
  for ((c = 1; c < $1; c++)); do e="$e|sin(2*PI*$((100 * (c + 1)))*t)"; done
  echo "aevalsrc=$e:s=$2"
}

# The table: name, what it is.
# h264.mp4       H.264 320x180 25p, GOP 12 with B-frames, AAC stereo sines, 4 s (faststart)
ff -f lavfi -i "$(bar 320x180 25)" -f lavfi -i "$(sines 2 48000)" -t 4 -c:v libx264 -preset veryfast -g 12 -bf 2 \
   -pix_fmt yuv420p -c:a aac -movflags +faststart h264.mp4
# h264.mov       H.264 320x180 25p + PCM 16 stereo counter, timecode 10:00:00:00, 4 s
ff -f lavfi -i "$(bar 320x180 25)" -f lavfi -i "$(counter 2 48000)" -t 4 -c:v libx264 -preset veryfast -g 12 -bf 2 \
   -pix_fmt yuv420p -c:a pcm_s16le -timecode 10:00:00:00 h264.mov
# odd.mov        H.264 4:2:2 8-bit, 322x182 (odd chroma widths), PCM 24 stereo counter, 1 s
ff -f lavfi -i "$(bar 322x182 25)" -f lavfi -i "$(counter 2 48000)" -t 1 -c:v libx264 -preset veryfast -g 5 \
   -pix_fmt yuv422p -c:a pcm_s24le odd.mov
# prores.mov     ProRes 422 10-bit 352x288 50i (top field first), PCM 24 stereo counter, 2 s
ff -f lavfi -i "$(bar 352x288 25)" -f lavfi -i "$(counter 2 48000)" -t 2 -c:v prores_ks -profile:v 2 \
   -pix_fmt yuv422p10le -flags +ildct+ilme -field_order tt -c:a pcm_s24le prores.mov
# dnxhr.mxf      DNxHR LB 256x144 25p, 8 x PCM 24 (counter on 0), timecode 01:02:03:04, 2 s
ff -f lavfi -i "$(bar 256x144 25)" -f lavfi -i "$(counter 8 48000)" -t 2 -c:v dnxhd -profile:v dnxhr_lb \
   -pix_fmt yuv422p -c:a pcm_s24le -timecode 01:02:03:04 dnxhr.mxf
# two.ts         MPEG-2 TS, two programs (A: barcode N, counter; B: barcode N+5000, 1 kHz), GOP timecode 01:00:00:00, 3 s
ff -f lavfi -i "$(bar 320x180 25)" -f lavfi -i "$(counter 2 48000)" -f lavfi -i "$(bar 320x180 25 5000)" \
   -f lavfi -i "sine=f=1000:r=48000" -map 0:v -map 1:a -map 2:v -map 3:a -t 3 -c:v mpeg2video -g 12 -bf 2 \
   -pix_fmt yuv420p -c:a mp2 -timecode 01:00:00:00 -program title=A:st=0:st=1 -program title=B:st=2:st=3 two.ts
# h264_50p8.mov  H.264 320x180 50p + 8 x PCM 16 (counter on 0), 2 s
ff -f lavfi -i "$(bar 320x180 50)" -f lavfi -i "$(counter 8 48000)" -t 2 -c:v libx264 -preset veryfast -g 25 -bf 2 \
   -pix_fmt yuv420p -c:a pcm_s16le h264_50p8.mov
# df2997.mov     H.264 29.97p, PCM 16 stereo counter, drop-frame timecode 00:59:59;28, 3 s
ff -f lavfi -i "$(bar 320x180 30000/1001)" -f lavfi -i "$(counter 2 48000)" -t 3 -c:v libx264 -preset veryfast -g 15 \
   -pix_fmt yuv420p -c:a pcm_s16le -timecode "00:59:59;28" df2997.mov
# rgb.mov        PNG (RGB with alpha) 64x36 25p, 1 s; full.mp4: full-range (JPEG) 4:2:0 H.264, 1 s
ff -f lavfi -i "$(bar 64x36 25),format=rgba" -t 1 -c:v png rgb.mov
ff -f lavfi -i "$(bar 320x180 25)" -t 1 -c:v libx264 -preset veryfast -pix_fmt yuvj420p full.mp4
# bars_yuy2.yuv, bars_nv12.yuv: one raw 1920x1080 picture of smptehdbars (BT.709 studio range)
ff -f lavfi -i "smptehdbars=s=1920x1080:r=25" -frames:v 1 -f rawvideo -pix_fmt yuyv422 bars_yuy2.yuv
ff -f lavfi -i "smptehdbars=s=1920x1080:r=25" -frames:v 1 -f rawvideo -pix_fmt nv12 bars_nv12.yuv
# tone.wav       PCM 16 stereo counter 48 kHz, 3 s; tone.mp3: MP3 stereo sines, 3 s
ff -f lavfi -i "$(counter 2 48000)" -t 3 -c:a pcm_s16le tone.wav
ff -f lavfi -i "$(sines 2 48000)" -t 3 -c:a libmp3lame -b:a 128k tone.mp3
# ch40.wav       40 channels (float), 1 s: more than the 32 the engine carries
ff -f lavfi -i "$(counter 40 48000)" -t 1 -c:a pcm_f32le ch40.wav
# wide.avi       a 16400 x 2 raw picture: wider than 16384
ff -f lavfi -i "color=c=gray:s=16400x2:r=25" -frames:v 1 -c:v rawvideo -pix_fmt gray wide.avi
# tall.mp4       H.264 4:2:0 192x482 (4k + 2 rows, enough for the reader's bands), 10 frames
ff -f lavfi -i "$(bar 192x482 25)" -frames:v 10 -c:v libx264 -preset veryfast -pix_fmt yuv420p tall.mp4
# tall.mov       ProRes 4:2:2 10-bit 198x486 (a v210 row off the 48-pixel grid), 10 frames
ff -f lavfi -i "$(bar 198x486 25)" -frames:v 10 -c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le tall.mov
# hd720.mov      H.264 4:2:0 1280x720 25p + PCM 16 stereo counter, 2 s; hd1080.mov the same at 1920x1080, 1 s
#                (the card file player writes them into frames of the other size)
ff -f lavfi -i "$(bar 1280x720 25)" -f lavfi -i "$(counter 2 48000)" -t 2 -c:v libx264 -preset veryfast -g 25 \
   -pix_fmt yuv420p -c:a pcm_s16le hd720.mov
ff -f lavfi -i "$(bar 1920x1080 25)" -f lavfi -i "$(counter 2 48000)" -t 1 -c:v libx264 -preset veryfast -g 25 \
   -pix_fmt yuv420p -c:a pcm_s16le hd1080.mov
# frame.jpg      one MJPEG picture (4:2:2, full range) of frame 7
ff -f lavfi -i "$(bar 320x180 25),trim=start_frame=7" -frames:v 1 -pix_fmt yuvj422p frame.jpg
# truncated.mp4  the first 40 % of h264.mp4; truncated.ts the first 40 % of two.ts
head -c $(( $(stat -c %s h264.mp4) * 4 / 10 )) h264.mp4 > truncated.mp4
head -c $(( $(stat -c %s two.ts) * 4 / 10 )) two.ts > truncated.ts
# renamed.mp3    h264.mov under a wrong name (plays: the content decides); text.mp4 a text file; empty.mov 0 bytes
cp h264.mov renamed.mp3
printf 'this is not a media file\n%.0s' {1..64} > text.mp4
: > empty.mov
# list.ffconcat  a concat list (refused); list.m3u8 an HLS playlist (refused)
printf 'ffconcat version 1.0\nfile h264.mov\n' > list.ffconcat
printf '#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nh264.mov\n#EXT-X-ENDLIST\n' > list.m3u8
# The DirectShow layer's containers (each 2 s unless said): mpeg4.avi MPEG-4 part 2 320x180 25p + PCM 16
# stereo counter; dv.avi DV 720x576 25p (PAL) + PCM 16 stereo counter, 1 s; raw.dv the same as a raw DV
# stream; ps.mpg MPEG-2 program stream (MPEG-2 video, MP2 audio); wmv.asf WMV2 + WMA2 320x180;
# pcm.asf WMV2 + PCM 16 counter; mp2.asf WMV2 + MP2
ff -f lavfi -i "$(bar 320x180 25)" -f lavfi -i "$(counter 2 48000)" -t 2 -c:v mpeg4 -q:v 3 -g 12 -c:a pcm_s16le mpeg4.avi
ff -f lavfi -i "$(bar 720x576 25)" -f lavfi -i "$(counter 2 48000)" -t 1 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le dv.avi
ff -f lavfi -i "$(bar 720x576 25)" -f lavfi -i "$(counter 2 48000)" -t 1 -c:v dvvideo -pix_fmt yuv420p -c:a pcm_s16le \
   -f dv raw.dv
ff -f lavfi -i "$(bar 320x180 25)" -f lavfi -i "$(sines 2 48000)" -t 2 -c:v mpeg2video -g 12 -bf 2 -c:a mp2 -f mpeg ps.mpg
ff -f lavfi -i "$(bar 320x180 25)" -f lavfi -i "$(sines 2 48000)" -t 2 -c:v wmv2 -g 12 -c:a wmav2 wmv.asf
ff -f lavfi -i "$(bar 320x180 25)" -f lavfi -i "$(counter 2 48000)" -t 2 -c:v wmv2 -g 12 -c:a pcm_s16le pcm.asf
ff -f lavfi -i "$(bar 320x180 25)" -f lavfi -i "$(sines 2 48000)" -t 2 -c:v wmv2 -g 12 -c:a mp2 mp2.asf
touch "$stamp"
