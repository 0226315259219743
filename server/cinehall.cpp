/*
 * Passes the command line to Server_Main; once that returns, the process exits with status 0.
 */
#include "server/main.h"

int main(int argc, char** argv)
{
    Server_Main(argc, argv);
}
