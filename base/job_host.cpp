#include "base/job_host.h"

namespace xq {

void end_run_state(JobRun& run, JobHost& host, JobKind job)
{
    run_on_ui([&] {
        run.going = false;
        host.run_state(job, false);
    });
}

} // namespace xq
