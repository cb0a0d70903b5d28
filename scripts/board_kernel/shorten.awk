# The board's console for the demo: everything but the tool's own output,
# of which only its first and last lines are shown (the same block repeats
# for every file), and the kernel's vfat listing, shortened the same way.
# qemu's notes on sound modules it does not need are left out.
BEGIN { keep = 8 }
/^qemu: module audio-/ { next }
/^board: file / {
    files++
    if (files <= 3) { print; fflush() } else lastfile = $0
    next
}
files > 3 && !/^board: file / {
    printf "   [... %d more files listed by the kernel's vfat ...]\n%s\n", files - 4, lastfile
    files = 0
}
/^board: tool start/ { tool = 1; n = 0; print; fflush(); next }
tool && /^board: / {
    if (n > 2 * keep) printf "   [... %d more lines of the tool: the same block for every file ...]\n", n - 2 * keep
    for (i = (n > 2 * keep ? n - keep + 1 : keep + 1); i <= n; i++) print last[i % keep]
    tool = 0
}
tool { n++; if (n <= keep) { print; fflush() } else last[n % keep] = $0; next }
{ print; fflush() }
