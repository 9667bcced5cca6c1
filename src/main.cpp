#include "app/startup.h"

int main(int argc, char** argv) { app::run_app(argc, argv); }
