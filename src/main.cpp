// The program's entry: everything happens in run(), which never returns.
#include "shell/gtk/shell.hpp"

int main() { vq::shell::run(); }
