// Entry point of `quillwing-popup`, the translation popup window that the daemon drives
// through its standard input.
#include "popup/popup.hpp"

int main() { return qw::popup::popup_main(); }
