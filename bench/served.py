"""`qelvo serve` as the bridge benchmarks start and read it."""
import os
import subprocess
import tempfile


def start(binary, work, token):
    """A server on a fresh data folder in `work`: its process and port."""
    data = tempfile.mkdtemp(prefix="data.", dir=work)
    proc = subprocess.Popen([binary, "serve", "--port", "0", "--token", token,
                             "--data-dir", data], stdout=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    port = int(line.split("127.0.0.1:")[1].split("/")[0])
    return proc, port


def cpu_seconds(pid):
    """The process's user and system time so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_kb(pid, field):
    """A kB figure of /proc/<pid>/status (VmRSS, VmHWM), or 0."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
