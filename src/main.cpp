// The process entry.
#include "app.h"

int main() { oz::run(); }
