# The board's console for the demo: everything but the tool's own output,
# of which only its first and last lines are shown (the same block repeats
# for every file).
BEGIN { keep = 8 }
/^board: tool start/ { tool = 1; n = 0; print; fflush(); next }
tool && /^board: / {
    if (n > 2 * keep) printf "   [... %d more lines of the tool: the same block for every file ...]\n", n - 2 * keep
    for (i = (n > 2 * keep ? n - keep + 1 : keep + 1); i <= n; i++) print last[i % keep]
    tool = 0
}
tool { n++; if (n <= keep) { print; fflush() } else last[n % keep] = $0; next }
{ print; fflush() }
