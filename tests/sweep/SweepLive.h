// Live BSTR and task-memory blocks of the process, where the platform counts them
// (-1 where it does not).
#pragma once

long SweepLiveAllocations();
