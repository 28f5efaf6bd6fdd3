// Placeholder until the package loader is bound: no package is ever loaded.
#include "download/plan_source.h"

PlanSource* download_plan_source()
{
    return nullptr;
}
