# SPDX-License-Identifier: MIT

"""The end of a driver's run, whatever stopped it."""
import shutil


def stop_all(servers, work):
    """Stops each server of `servers` that was started (None: it never
    was), then removes the driver's scratch folder `work`."""
    for server in servers:
        if server:
            server.stop()
    shutil.rmtree(work, ignore_errors=True)
