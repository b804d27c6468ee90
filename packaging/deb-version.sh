# Debian version of a kestro-proxy build, sourced by scripts/package.sh and
# scripts/check-package.sh.
#
# kestro_deb_version VERSION COMMIT DATE prints a valid Debian version for the
# build values that `kestro-proxy --version` reports (VERSION is a release
# number or `git describe --tags --always --dirty`; DATE is the build time,
# e.g. 2025-01-31T12:00:00Z):
#   v1.2.3                  -> 1.2.3
#   1.2.3-rc1               -> 1.2.3~rc1          (sorts before 1.2.3)
#   v1.2.3-4-gabc1234       -> 1.2.3+git20250131.4.abc1234
#   abc1234 (no tag; COMMIT abc1234) -> 0.0~git20250131.abc1234
#   any of these + "-dirty" -> the same followed by ".dirty"
#   dev (no git)            -> 0.0~dev
# Without a usable DATE, the date of COMMIT in git is used, else today (UTC).

kestro_deb_version() {
  local v="$1" commit="$2" date="$3" day="" dirty=""
  if [[ $date =~ ^([0-9]{4})-([0-9]{2})-([0-9]{2}) ]]; then
    day="${BASH_REMATCH[1]}${BASH_REMATCH[2]}${BASH_REMATCH[3]}"
  elif [ -n "$commit" ]; then
    day=$(git log -1 --format=%cd --date=format:%Y%m%d "$commit" 2>/dev/null || true)
  fi
  if ! [[ $day =~ ^[0-9]{8}$ ]]; then
    day=$(date -u +%Y%m%d)
  fi
  if [[ $v == *-dirty ]]; then
    v="${v%-dirty}"
    dirty=".dirty"
  fi
  if [[ $v =~ ^v[0-9] ]]; then
    v="${v#v}"
  fi
  local out
  if [[ $v =~ ^([0-9].*)-([0-9]+)-g([0-9a-f]+)$ ]]; then
    local tag="${BASH_REMATCH[1]}" n="${BASH_REMATCH[2]}" hash="${BASH_REMATCH[3]}"
    tag=$(_kestro_deb_clean "${tag//-/\~}")
    out="${tag}+git${day}.${n}.${hash}"
  elif [ -n "$commit" ] && [[ $v =~ ^[0-9a-f]{4,40}$ ]] &&
    { [[ $commit == "$v"* ]] || [[ $v == "$commit"* ]]; }; then
    out="0.0~git${day}.${v}"
  elif [[ $v =~ ^[0-9] ]]; then
    out=$(_kestro_deb_clean "${v//-/\~}")
  else
    v=$(_kestro_deb_clean "$v")
    out="0.0~${v:-unknown}"
  fi
  printf '%s%s\n' "$out" "$dirty"
}

# Keeps the characters a Debian upstream version may hold (without a
# revision, "-" is not one of them); any other character becomes ".".
_kestro_deb_clean() {
  local s="$1" out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c="${s:i:1}"
    if [[ $c =~ [A-Za-z0-9.+~] ]]; then out+="$c"; else out+="."; fi
  done
  printf '%s' "$out"
}

# kestro_version_parts TEXT splits the version text of `--version` (without
# the leading "kestro-proxy version ") into KESTRO_V, KESTRO_C and KESTRO_D.
# shellcheck disable=SC2034 # the results are for the caller
kestro_version_parts() {
  if [[ $1 =~ ^(.*)\ \((.*),\ built\ (.*)\)$ ]]; then
    KESTRO_V="${BASH_REMATCH[1]}" KESTRO_C="${BASH_REMATCH[2]}" KESTRO_D="${BASH_REMATCH[3]}"
  else
    KESTRO_V="$1" KESTRO_C="" KESTRO_D=""
  fi
}
