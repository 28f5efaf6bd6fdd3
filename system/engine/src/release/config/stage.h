// The signing stage a generate or sign job runs its key tools at.
#pragma once

// 0 normal, 1 first stage (certificate requests), 2 second stage (the answers).
enum ReleaseStage : int { RELEASE_STAGE_NONE = 0, RELEASE_STAGE_1 = 1, RELEASE_STAGE_2 = 2 };
