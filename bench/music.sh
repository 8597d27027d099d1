#!/usr/bin/env bash
# Recorded music for the benchmarks, decoded to 16-bit stereo 44.1 kHz WAV:
# freely licensed soundtracks from Debian packages (orchestral: Battle for
# Wesnoth, GPL-2+; electronic: Warzone 2100, CC-BY-SA/GPL, and Hedgewars,
# GPL-2; quiet and acoustic: more of Wesnoth's, and HyperRogue's, CC-BY-SA-3.0).
# The packages are fetched with apt-get download into DIR/debs, so nothing
# is installed; each track is decoded once and kept.
#
#   bench/music.sh DIR          decode every track below into DIR
#   bench/music.sh DIR NAME...  only these (names as listed below)
set -euo pipefail
dir=${1:?usage: bench/music.sh DIR [NAME...]}
shift
mkdir -p "$dir/debs" "$dir/pkg"

# name  package  path inside the package
tracks=(
  "orch-battle            wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/battle.ogg"
  "orch-knalgan           wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/knalgan_theme.ogg"
  "orch-northerners       wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/northerners.ogg"
  "orch-king-is-dead      wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/the_king_is_dead.ogg"
  "orch-heroes-rite       wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/heroes_rite.ogg"
  "orch-deep-path         wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/the_deep_path.ogg"
  "orch-journeys-end      wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/journeys_end.ogg"
  "orch-nunc-dimittis     wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/nunc_dimittis.ogg"
  "elec-wz-track4         warzone2100-music  usr/share/games/warzone2100/music/albums/legacy_soundtrack/track4.opus"
  "elec-wz-track10        warzone2100-music  usr/share/games/warzone2100/music/albums/legacy_soundtrack/track10.opus"
  "elec-wz-track21        warzone2100-music  usr/share/games/warzone2100/music/albums/aftermath_soundtrack/track21.opus"
  "elec-wz-track26        warzone2100-music  usr/share/games/warzone2100/music/albums/aftermath_soundtrack/track26.opus"
  "elec-hw-castle         hedgewars-data     usr/share/games/hedgewars/Data/Music/Castle.ogg"
  "elec-hw-city           hedgewars-data     usr/share/games/hedgewars/Data/Music/City.ogg"
  "elec-hw-rock           hedgewars-data     usr/share/games/hedgewars/Data/Music/Rock.ogg"
  "elec-hw-olympics       hedgewars-data     usr/share/games/hedgewars/Data/Music/Olympics.ogg"
  "acou-minstrels         wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/traveling_minstrels.ogg"
  "acou-wanderer          wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/wanderer.ogg"
  "acou-silvan            wesnoth-1.16-music usr/share/games/wesnoth/1.16/data/core/music/silvan_sanctuary.ogg"
  "ambi-hr-mirror         hyperrogue-music   usr/share/hyperrogue/music/hr3-mirror.ogg"
  "ambi-hr-crossroads     hyperrogue-music   usr/share/hyperrogue/music/hr3-crossroads.ogg"
  "ambi-hr-laboratory     hyperrogue-music   usr/share/hyperrogue/music/hr3-laboratory.ogg"
)

# wanted NAME [WANTED...]: true when WANTED is empty or holds NAME.
wanted() {
  [ $# -eq 1 ] && return 0
  local n
  for n in "${@:2}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}

for row in "${tracks[@]}"; do
  read -r name package path <<<"$row"
  wanted "$name" "$@" || continue
  out="$dir/$name.wav"
  [ -s "$out" ] && continue
  deb=$(ls "$dir/debs/${package}"_*.deb 2>/dev/null | head -n 1 || true)
  if [ -z "$deb" ]; then
    (cd "$dir/debs" && apt-get download -q "$package" >/dev/null 2>&1)
    deb=$(ls "$dir/debs/${package}"_*.deb | head -n 1)
  fi
  [ -e "$dir/pkg/$package/$path" ] || dpkg-deb -x "$deb" "$dir/pkg/$package"
  ffmpeg -nostdin -loglevel error -y -i "$dir/pkg/$package/$path" \
    -map_metadata -1 -fflags +bitexact -flags:a +bitexact -ac 2 -ar 44100 -c:a pcm_s16le -f wav "$out.part"
  mv "$out.part" "$out"
done
