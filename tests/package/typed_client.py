"""A client of the installed tavoshm package that a type checker passes, in
strict mode, only when it takes the package's own stubs: an installed
package without its py.typed marker is an error, and the last call is wrong
on purpose, so that its ignore comment is itself an error (unused) if the
checker sees no types. Never run; only checked."""

import tavoshm

answer: str = tavoshm.read(6144, 3)
status: int = tavoshm.write(6144, 3, "10,-3,0")
status = tavoshm.sys_write(2048, 1, b"station")
done: bool = status == tavoshm.OK or status in (tavoshm.REFUSED, tavoshm.UNAVAILABLE)
version: str = tavoshm.version()
tavoshm.write(6144, 1, 42)  # type: ignore[arg-type]
