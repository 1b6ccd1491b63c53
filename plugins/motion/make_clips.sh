#!/bin/bash
# Writes the labelled motion clips with FFmpeg's filters: a static textured
# scene with sensor noise and an overlay clock (the camera's own), and per
# case a slow change of light, snow-like noise in a corner that a zone
# excludes, or a small or a large object crossing at known times. Encoded as
# cameras do (no B frames, a key frame every 1 or 2 s) into MPEG-TS, which
# keeps the Annex B form the cameras' frames have. Each clip CLIP.ts comes
# with CLIP.labels:
#
#   zones=<motion.N.zones value>        (the line is there when zones are)
#   event=<start s> <end s>             one per object crossing
#
#   make_clips.sh OUTDIR            the short cases (a few seconds, 640x360,
#                                   15 frames/s; what the suite uses)
#   make_clips.sh OUTDIR --full     the whole set (H.264 and H.265,
#                                   640x360 and 1920x1080, 25 frames/s, a
#                                   60 s dusk, several crossings per clip)
set -euo pipefail
out=${1:?usage: make_clips.sh OUTDIR [--full]}
full=${2:-}
mkdir -p "$out"
font=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf

# clip NAME CODEC WIDTH HEIGHT FPS SECONDS GOP_S EXTRA LABELS
#   EXTRA: "ramp", "snow", or "cross:A-B:SIZE[,A-B:SIZE...]" (SIZE relative
#   to the picture's height)
clip() {
  local name=$1 codec=$2 w=$3 h=$4 fps=$5 secs=$6 gop=$7 extra=$8
  local inputs=(-f lavfi -i "color=c=gray:s=${w}x${h}:r=${fps}:d=${secs}")
  # The scene is drawn once and repeated: drawing it per frame cost 10x more.
  local graph="[0:v]trim=end_frame=1,geq=lum='110+45*sin(X*40/W)*cos(Y*31/H)+25*sin((X+2*Y)*9/W)':cb=128:cr=128"
  graph+=",loop=loop=$((fps * secs - 1)):size=1,setpts=N/${fps}/TB"
  local labels=""
  case $extra in
    ramp)
      # Dusk: the light falls by a quarter over the clip.
      graph+=",eq=brightness='-0.25*t/${secs}':eval=frame" ;;
  esac
  graph+=",noise=alls=6:allf=t[bg]"
  local last=bg n=1
  case $extra in
    snow)
      inputs+=(-f lavfi -i "color=c=gray:s=$((w * 3 / 10))x$((h * 2 / 5)):r=${fps}:d=${secs}")
      graph+=";[1:v]noise=alls=100:allf=t+u[snow];[bg][snow]overlay=x=W-w:y=0[v1]"
      last=v1; n=2
      labels+="zones=-snow:0.68,0 1,0 1,0.42 0.68,0.42"$'\n' ;;
    cross:*)
      local list=${extra#cross:} item
      IFS=, read -ra items <<<"$list"
      for item in "${items[@]}"; do
        local span=${item%%:*} size=${item##*:}
        local a=${span%-*} b=${span#*-}
        local side=$(( h * size / 100 / 2 * 2 ))
        inputs+=(-f lavfi -i "color=c=white:s=${side}x${side}:r=${fps}:d=${secs}")
        graph+=";[${last}][${n}:v]overlay=x='-w+(t-${a})*(W+w)/(${b}-${a})':y='H/2-h/2+H/6*sin(t)':enable='between(t,${a},${b})'[v$((n + 1))]"
        last=v$((n + 1)); n=$((n + 1))
        labels+="event=${a} ${b}"$'\n'
      done ;;
  esac
  graph+=";[${last}]drawtext=fontfile=${font}:text='%{pts\\:gmtime\\:1765800000\\:%H\\\\\\:%M\\\\\\:%S}':x=w/50:y=h/30:fontsize=$((h / 15)):fontcolor=white:box=1:boxcolor=black[out]"
  local g=$((fps * gop)) enc
  if [ "$codec" = h264 ]; then
    enc=(-c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g "$g" -keyint_min "$g" -sc_threshold 0)
  else
    enc=(-c:v libx265 -preset veryfast -x265-params "keyint=$g:min-keyint=$g:scenecut=0:bframes=0:log-level=error")
  fi
  ffmpeg -nostdin -loglevel error -y "${inputs[@]}" -filter_complex "$graph" -map '[out]' \
    -pix_fmt yuv420p "${enc[@]}" -f mpegts "$out/$name.ts"
  printf '%s' "$labels" >"$out/$name.labels"
}

if [ "$full" != --full ]; then
  clip h264_still   h264 640 360 15 10 2 none
  clip h264_ramp    h264 640 360 15 10 2 ramp
  clip h264_snow    h264 640 360 15 10 2 snow
  clip h264_small   h264 640 360 15 12 2 cross:4-9:12
  clip h264_large   h264 640 360 15 12 2 cross:4-8:45
  clip h265_still   h265 640 360 15 10 1 none
  clip h265_small   h265 640 360 15 12 1 cross:4-9:12
  exit 0
fi

for size in 640x360 1920x1080; do
  w=${size%x*} h=${size#*x}
  for codec in h264 h265; do
    gop=2; [ "$codec" = h265 ] && gop=1
    clip "${codec}_${h}_still" "$codec" "$w" "$h" 25 60 "$gop" none
    clip "${codec}_${h}_dusk"  "$codec" "$w" "$h" 25 60 "$gop" ramp
    clip "${codec}_${h}_snow"  "$codec" "$w" "$h" 25 60 "$gop" snow
    clip "${codec}_${h}_small" "$codec" "$w" "$h" 25 90 "$gop" cross:6-11:10,27-33:12,52-56:10,75-81:14
    clip "${codec}_${h}_large" "$codec" "$w" "$h" 25 90 "$gop" cross:5-9:40,26-30:50,49-53:45,70-75:40
  done
done
