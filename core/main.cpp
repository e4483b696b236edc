// The tolvo executable: the agent, the seeder and the one-shot commands.
#include "core/cmd/cmd.h"

int main(int argc, char** argv) { return tolvo::cmd::Main(argc, argv); }
