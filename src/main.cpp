// The process entry.
#include "lib/startup.h"

int main() { oz::run(); }
