#!/usr/bin/env bash
# Runs one compile or link step of the clang-cl build with every path under the source or the
# build folder given relative to the folder the step runs in, and @PDB_FOLDER@ in an argument
# replaced by that folder as the PDBs name it (under <PDB source root> as it lies under the
# source folder). clang-cl records its whole command line in the objects' debug information
# (LF_BUILDINFO) and lld-link its own in the PDB, so an absolute path of the checkout there would
# make the PDB, and the DLL that carries the PDB's identity, depend on where the tree lies.
#   relative-paths.sh <source folder> <build folder> <PDB source root> <command> [argument...]
set -euo pipefail
source_root=$1
build_root=$2
pdb_folder=$3/$(realpath -m --relative-to="$source_root" "$PWD")
shift 3
to_source=$(realpath -m --relative-to="$PWD" "$source_root")
to_build=$(realpath -m --relative-to="$PWD" "$build_root")
args=()
for arg in "$@"; do
  # The build folder first: it may lie inside the source folder.
  arg=${arg//"$build_root/"/"$to_build/"}
  arg=${arg//"$source_root/"/"$to_source/"}
  arg=${arg//@PDB_FOLDER@/"$pdb_folder"}
  args+=("$arg")
done
exec "${args[@]}"
