"""Certificates for the TLS tests, made by the openssl command: a CA, a
server certificate for the host's full name that the CA signed, the chain
file (server certificate, then the CA) and the server's key (mode 0600)."""

import subprocess
from pathlib import Path


def make_certificates(directory, name):
    d = Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    run = lambda *args: subprocess.run(["openssl", *args], cwd=d, check=True,
                                       capture_output=True, timeout=60)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=berthd test CA", "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
        "-addext", f"subjectAltName=DNS:{name},IP:127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-copy_extensions", "copy", "-out", "server.pem")
    (d / "chain.pem").write_bytes((d / "server.pem").read_bytes() +
                                  (d / "ca.pem").read_bytes())
    for key in ("ca.key", "server.key"):
        (d / key).chmod(0o600)
    return {"ca": d / "ca.pem", "chain": d / "chain.pem", "key": d / "server.key"}


def tls_config(files, extra=""):
    return (f"LOG_MASK everything\nESMTP yes\nTLS_CERTIFICATE {files['chain']}\n"
            f"TLS_KEY {files['key']}\n" + extra)
