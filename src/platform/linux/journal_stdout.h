// Standard output on the journal: the programs' failure lines become the journal's errors.
#pragma once

// When standard output is the stream of the journal that the environment's JOURNAL_STREAM
// names (its device and inode, as systemd sets it for a service), stdout becomes a
// line-buffered stream that writes to the same descriptor and puts the journal's error prefix
// "<3>" before each line that starts with '!' (the failure lines, "!!! ..."); other lines,
// and every line when standard output is anything else, go out unchanged. Returns whether it
// did. Called once, before main (platform_linux.cpp).
bool linux_mark_failures_for_journal();
