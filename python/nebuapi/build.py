"""python3 -m nebuapi.build: one archive from point files, built on a Dask cluster (nebuapi.distributed.build)."""

import argparse
import sys

from .distributed import BuildError, build


def main(arguments=None):
    parser = argparse.ArgumentParser(prog="python3 -m nebuapi.build", description=__doc__)
    parser.add_argument("inputs", nargs="+", help="point files or glob patterns (quoted), seen by every worker")
    parser.add_argument("-o", "--output", required=True, help="the archive to write (an archive there is replaced)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="ADDRESS of a running Dask scheduler (tcp://host:8786)")
    where.add_argument("--workers", type=int, help="worker processes of a local cluster started for the build")
    parser.add_argument("--tiles", type=int, help="parts to build (default: twice the workers' threads, or more)")
    parser.add_argument("--histogram", action="store_true",
                        help="cut the tiles from a histogram of the points even where the headers tell boxes")
    parser.add_argument("--unseeded", action="store_true", help="shuffle blocks without a fixed seed")
    parser.add_argument("--tool", help="the nebu tool on the workers (default: NEBU_TOOL, else nebu on PATH)")
    parser.add_argument("--quiet", action="store_true", help="print neither the plan nor progress")
    options = parser.parse_args(arguments)
    if options.tiles is not None and options.tiles < 1:
        parser.error("--tiles must be at least 1")
    if options.workers is not None and options.workers < 1:
        parser.error("--workers must be at least 1")
    client = None
    try:
        if options.scheduler:
            from distributed import Client

            client = Client(options.scheduler)
        build(options.inputs, options.output, client=client, tiles=options.tiles, workers=options.workers,
              seeded=not options.unseeded, tool=options.tool, quiet=options.quiet,
              histogram=options.histogram)
    except BuildError as error:
        print(f"nebuapi.build: {error}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
