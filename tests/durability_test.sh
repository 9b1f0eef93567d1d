#!/usr/bin/env bash
# A power cut after WRITEBITMAP over a file must leave the old file or the new one, whole. On a
# loop-mounted ext4 image and an XFS one, each round writes a file, makes it durable (sync), writes
# a different picture over it through the module, waits past the journal's commit, cuts the file
# system without flushing its log (as a power cut leaves it), mounts it again and compares the
# target byte for byte with copies kept outside the image. A file written beside it with no flush
# must not survive whole: that shows the cut loses what was not flushed, so that a kept target
# proves something. Run as root; skips with a message where no loop device can be had.
#
#   tests/durability_test.sh [PROGRAM]     PROGRAM: the built durability_test (build/tests/...)
set -euo pipefail
skip() {
    echo "durability: SKIPPED: $*"
    exit 0
}
[ "$(id -u)" = 0 ] || skip "not root: loop devices and mounts need root"
[ -e /dev/loop-control ] || skip "no /dev/loop-control"
program=$(realpath "${1:-build/tests/durability_test}")
[ -x "$program" ] || { echo "durability: no program at $program (cmake --build build --target durability_test)"; exit 1; }
for tool in losetup mkfs.ext4 mkfs.xfs xfs_io cmp; do
    command -v "$tool" >/dev/null || { echo "durability: $tool is missing (tools/install-deps.sh xfsprogs)"; exit 1; }
done

work=$(mktemp -d)
mnt=$work/mnt
loop=
xfs_syncd=/proc/sys/fs/xfs/xfssyncd_centisecs
xfs_syncd_saved=
cleanup() {
    if mountpoint -q "$mnt" 2>/dev/null; then umount "$mnt" 2>/dev/null || umount -l "$mnt" || true; fi
    if [ -n "$loop" ]; then losetup -d "$loop" 2>/dev/null || true; fi
    if [ -n "$xfs_syncd_saved" ]; then echo "$xfs_syncd_saved" >"$xfs_syncd"; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir "$mnt"

# The file system's type is known to the kernel, loading its module when one is needed.
supported() {
    grep -qw "$1" /proc/filesystems || { modprobe -q "$1" 2>/dev/null && grep -qw "$1" /proc/filesystems; }
}

# An image of type $1 attached to a loop device in $loop; false, with the reason said, when the
# system refuses one.
attach() {
    local type=$1 image=$work/$1.img
    truncate -s 512M "$image"  # sparse; XFS wants 300 MB at least
    case "$type" in
        ext4) mkfs.ext4 -q -F "$image" ;;
        xfs) mkfs.xfs -q -f "$image" ;;
    esac
    loop=$(losetup -f --show "$image" 2>"$work/refused") || {
        loop=
        echo "durability: SKIPPED $type: no loop device: $(cat "$work/refused")"
        return 1
    }
    mount -t "$type" "$loop" "$mnt" 2>"$work/refused" || {
        echo "durability: SKIPPED $type: mount refused: $(cat "$work/refused")"
        detach
        return 1
    }
    umount "$mnt"
}

detach() {
    losetup -d "$loop"
    loop=
}

failures=0
rounds=0
# One round: type $1, mount options $2, the commit interval $3 (for the record), picture size $4,
# wait $5 seconds before the cut, seed $6.
round() {
    local type=$1 options=$2 settings=$3 size=$4 wait=$5 seed=$6
    local target=$mnt/picture.gif control=$mnt/control.bin first replace verdict kept others
    mount -t "$type" ${options:+-o "$options"} "$loop" "$mnt"
    find "$mnt" -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +
    # The original, made durable; then the same number of bytes of noise for the control.
    first=$("$program" write "$target" "$size" "$seed" "$work/old.gif")
    sync -f "$mnt"
    replace=$("$program" write "$target" "$size" $((seed + 1)) "$work/new.gif")
    head -c "$(stat -c %s "$work/new.gif")" /dev/urandom >"$work/control.bin"
    cp "$work/control.bin" "$control"
    cmp -s "$work/old.gif" "$work/new.gif" && { echo "durability: the two pictures are the same file"; exit 1; }
    sleep "$wait"
    case "$type" in
        ext4) "$program" shutdown "$mnt" ;;
        xfs) xfs_io -x -c shutdown "$mnt" ;;  # without -f: the log is not flushed
    esac
    # A cut file system takes no more writes: otherwise the cut did not happen.
    if touch "$mnt/after-cut" 2>/dev/null; then
        echo "durability: $type still takes writes after the shutdown"
        exit 1
    fi
    umount "$mnt"
    mount -t "$type" ${options:+-o "$options"} "$loop" "$mnt"
    rounds=$((rounds + 1))
    if [ ! -e "$target" ] && [ ! -L "$target" ]; then
        verdict="LOST: no file at the path"
    elif cmp -s "$target" "$work/new.gif"; then
        verdict="new file, whole"
    elif cmp -s "$target" "$work/old.gif"; then
        verdict="old file, whole"
    else
        verdict="LOST: $(stat -c %s "$target") bytes, neither file"
    fi
    if [ -e "$control" ] && cmp -s "$control" "$work/control.bin"; then
        verdict="INCONCLUSIVE ($verdict): the unflushed control file survived whole, so something flushed the data"
        kept="whole"
    else
        kept=$(stat -c '%s bytes' "$control" 2>/dev/null || echo "no file")
    fi
    case "$verdict" in LOST* | INCONCLUSIVE*) failures=$((failures + 1)) ;; esac
    others=$(find "$mnt" -mindepth 1 -maxdepth 1 ! -name picture.gif ! -name control.bin ! -name lost+found \
        -printf '%f ')
    printf '%-4s %-20s %-5s %8s bytes, cut %3s s after the write: %s\n' "$type" "$settings" "$size" \
        "$(stat -c %s "$work/new.gif")" "$wait" "$verdict"
    printf '     WRITEBITMAP to the new path %s, over the durable file %s; the control file after the cut: %s%s\n' \
        "${first##* in }" "${replace##* in }" "$kept" "${others:+; other names: $others}"
    umount "$mnt"
}

echo "durability: kernel $(uname -r); vm.dirty_expire_centisecs $(cat /proc/sys/vm/dirty_expire_centisecs)" \
    "(dirty data older than that are written back)"
seed=1
if supported ext4 && attach ext4; then
    # commit=1: the journal commits every second (5 s by default), so that short waits pass it.
    for wait in 0 1.5 3.5; do
        for size in small large; do
            round ext4 commit=1 "commit 1 s" "$size" "$wait" "$seed"
            seed=$((seed + 2))
        done
    done
    # The default commit interval, waited out once for each size.
    for size in small large; do
        round ext4 "" "commit 5 s (default)" "$size" 7 "$seed"
        seed=$((seed + 2))
    done
    detach
elif ! supported ext4; then
    echo "durability: SKIPPED ext4: not in /proc/filesystems"
fi

if supported xfs && attach xfs; then
    # XFS forces its log every fs.xfs.xfssyncd_centisecs (30 s by default): 1 s here, like ext4's
    # commit=1, and put back at the end. That writes metadata only, never file data.
    xfs_syncd_saved=$(cat "$xfs_syncd")
    echo 100 >"$xfs_syncd"
    for wait in 0 1.5 3.5; do
        for size in small large; do
            round xfs "" "log forced every 1 s" "$size" "$wait" "$seed"
            seed=$((seed + 2))
        done
    done
    detach
elif ! supported xfs; then
    echo "durability: SKIPPED xfs: not in /proc/filesystems"
fi

[ "$rounds" -gt 0 ] || skip "no file system could be mounted on a loop device"
if [ "$failures" -gt 0 ]; then
    echo "durability: FAILED: $failures of $rounds rounds lost the file or proved nothing"
    exit 1
fi
echo "durability: all $rounds rounds kept the old file or the new one whole"
