# Sourced by the README commands: installs what is needed, builds everything and makes the
# throwaway Wine prefix for this run. Sets `build`; expects `root`.
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${QM_BUILD_DIR:-$root/build}
source "$root/scripts/wine-env.sh"
