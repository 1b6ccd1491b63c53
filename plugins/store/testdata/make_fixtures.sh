#!/bin/sh
# Makes the small media fixtures of mp4_export_test.cc with the ffmpeg CLI
# (run once; the outputs are checked in). Every video has no B-frames (the
# store keeps frames in capture order) and a key frame every 15 frames.
#
#   h264_320x240.h264  H.264 Annex B, 320x240, 15 fps, GOP 15, 3 s
#   h264_160x120.h264  H.264 Annex B, 160x120, 15 fps, GOP 15, 1 s (another
#                      resolution: a camera that reconnected)
#   h265_320x240.h265  H.265 Annex B, 320x240, 15 fps, GOP 15, 1 s
#   h265_320x240_10bit.h265  H.265 Main 10 (4:2:0, 10 bits), the first frame of the
#                      same picture (the console's latest picture of such a camera)
#   aac_16k.aac        AAC-LC in ADTS, 16 kHz mono, 3 s
set -eu
cd "$(dirname "$0")"
x264="-c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 15 -keyint_min 15 -sc_threshold 0 -pix_fmt yuv420p -crf 36"
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -t 3 $x264 -f h264 h264_320x240.h264
ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=15 -t 1 $x264 -f h264 h264_160x120.h264
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -t 1 -c:v libx265 -preset ultrafast \
  -x265-params "bframes=0:keyint=15:min-keyint=15:scenecut=0:log-level=error" -pix_fmt yuv420p \
  -crf 36 -f hevc h265_320x240.h265
ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=15 -frames:v 1 -c:v libx265 -preset ultrafast \
  -x265-params "bframes=0:keyint=15:min-keyint=15:scenecut=0:log-level=error" -pix_fmt yuv420p10le \
  -crf 36 -f hevc h265_320x240_10bit.h265
ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000 -t 3 -ac 1 -c:a aac -b:a 24k \
  -f adts aac_16k.aac
