#include "THVersion.h"

#include <cstdio>

int main()
{
    std::printf("zolan-node %s\n", ZOLAN_VERSION);
    return 0;
}
