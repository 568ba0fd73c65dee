"""End-to-end checks of updates on the guest's real kernel: the flash
(mtdram, /dev/mtdblock2), the cramfs content image on /romfs, a firmware
image written through the block device, and a software archive that
carries a new content image. Images are uploaded with curl through the
forwarded HTTP port as an administrator's machine would, and made by
tools/make_update_image.

Each check takes the running Vm and raises Fail on a fault.
"""
import hashlib
import os
import re
import secrets
import shutil
import subprocess
import tarfile
import tempfile

from vmharness import BANNER, Fail, Skip, expect, get_page, page_url, wait_for

CHECKS = {}
MAKER = None  # tools/make_update_image
CONTENT = None  # the content tree the image's /romfs was made from

# The identity of model p353 (tests/fixtures/identity/p353).
COMPAT = "0xa0"
LEVEL = "3"
SOFTWARE_ID = "11"

FLASH_BYTES = 16 << 20


def check(name):
    def register(function):
        CHECKS[name] = function
        return function
    return register


def banners(vm):
    return [line for line in vm.console().splitlines() if line.startswith(BANNER)]


def exits(vm):
    return re.findall(r"VM: program exit (\d+)", vm.console())


def make_image(scratch, kind, payload_file, *keys):
    if not MAKER or not os.path.exists(MAKER):
        raise Fail("tools/make_update_image is not built: %s" % MAKER)
    image = os.path.join(scratch, kind + ".img")
    subprocess.run([MAKER, kind, payload_file, image] + list(keys), check=True)
    return image


def upload(vm, image):
    """Uploads an update file as the update page's form does (it names the
    device as its referrer); the answer page."""
    if not shutil.which("curl"):
        raise Skip("curl is not installed")
    answer = subprocess.run(["curl", "-sS", "-m", "120", "-e", page_url(vm, "/"), "-F", "updatefile=@" + image,
                             page_url(vm, "/maintenance/updatecheck.html")],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=150)
    return answer.stdout.decode("utf-8", "replace")


def page_with(vm, path, text):
    """The page when it holds text; None while it does not or while the
    program is not serving yet."""
    try:
        page = get_page(vm, path)
    except OSError:
        return None
    return page if text in page else None


def update_and_restart(vm, image, code):
    """Uploads an image, waits for the program's exit with code and for its
    next start; fails on a refusal or another exit code."""
    starts, ended = len(banners(vm)), len(exits(vm))
    page = upload(vm, image)
    expect("Update file is verified." in page, "the upload was refused:\n%s" % page[:800])
    wait_for("the program's exit after the update", lambda: len(exits(vm)) > ended, 180)
    expect(exits(vm)[ended] == code, "exit code %s after the update, not %s" % (exits(vm)[ended], code))
    wait_for("the program's start after the update", lambda: len(banners(vm)) > starts, 120)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@check("flash")
def flash_and_content_image(vm):
    """The guest's flash is mtdram sized for the update images, with the
    firmware partition's node; the cramfs module loads and the program
    mounts the content image on /romfs."""
    failed = re.findall(r"VM: module \S+ failed", vm.console())
    expect(not failed, "kernel modules failed to load: %s" % failed)
    node = vm.guest_ok("stat -c '%F %t %T' /dev/mtdblock2").strip()
    expect(node == "block special file 1f 0", "/dev/mtdblock2 is %r, not block device 31:0" % node)
    mtd = vm.guest_ok("cat /proc/mtd")
    expect(re.search(r"^mtd0: %08x " % FLASH_BYTES, mtd, re.M), "the flash is not 16 MiB:\n" + mtd)
    expect("cramfs" in vm.guest_ok("cat /proc/filesystems"), "the kernel knows no cramfs")
    mounts = vm.guest_ok("cat /proc/mounts")
    romfs = re.search(r"^(/dev/loop\d+) /romfs cramfs ro[, ]", mounts, re.M)
    expect(romfs, "/romfs is no read-only cramfs:\n" + mounts)
    backing = vm.guest_ok("losetup %s" % romfs.group(1))
    expect("/flash/pel.cramfs" in backing, "/romfs is not mounted from /flash/pel.cramfs: " + backing)


@check("firmware")
def firmware_through_the_block_device(vm):
    """A firmware image written through /dev/mtdblock2 reads back whole from
    the MTD character device; the program restarts with exit code 2."""
    scratch = tempfile.mkdtemp(prefix="vm-fw-")
    try:
        payload = os.path.join(scratch, "payload")
        with open(payload, "wb") as f:
            f.write(os.urandom(1 << 20))
        image = make_image(scratch, "fw", payload, "compat=" + COMPAT, "level=" + LEVEL)
        size = os.path.getsize(image)
        before = vm.guest_ok("head -c %d /dev/mtd0 | sha256sum" % size).split()[0]
        expect(before != sha256_of(image), "the flash holds the image before the update")
        update_and_restart(vm, image, "2")
        # Read through the MTD device, not the block device's cache.
        after = vm.guest_ok("head -c %d /dev/mtd0 | sha256sum" % size, 120).split()[0]
        expect(after == sha256_of(image), "the flash does not hold the image: %s, image %s" % (after, sha256_of(image)))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


@check("software")
def software_with_a_content_image(vm):
    """A software archive carrying /flash/pel.cramfs with one page changed:
    after the program's exit 1 and restart the changed page is served and
    the old image's copy, /flash/live.cramfs, is gone."""
    if not CONTENT or not os.path.isdir(CONTENT):
        raise Fail("no content tree: %s" % CONTENT)
    mkfs = shutil.which("mkfs.cramfs") or shutil.which("mkfs.cramfs", path="/sbin:/usr/sbin")
    if not mkfs:
        raise Skip("mkfs.cramfs is not installed (package util-linux)")
    scratch = tempfile.mkdtemp(prefix="vm-sw-")
    try:
        tree = os.path.join(scratch, "tree")
        shutil.copytree(CONTENT, tree)
        marker = "Content image %s" % secrets.token_hex(4)
        page = os.path.join(tree, "templates", "contact.html")
        with open(page) as f:
            text = f.read()
        expect("</h1>" in text, "contact.html has no heading to mark")
        with open(page, "w") as f:
            f.write(text.replace("</h1>", "</h1>\n<p>%s</p>" % marker, 1))
        cramfs = os.path.join(scratch, "pel.cramfs")
        subprocess.run([mkfs, tree, cramfs], check=True, stdout=subprocess.DEVNULL)
        archive = os.path.join(scratch, "sw.tar")
        with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as tar:
            tar.add(cramfs, arcname="flash/pel.cramfs")
        image = make_image(scratch, "sw", archive, "compat=" + COMPAT, "swid=" + SOFTWARE_ID,
                           "version=5", "release=3")

        expect(marker not in get_page(vm, "/contact.html"), "the page is changed before the update")
        # The image the device ran before keeps a copy, which the install removes.
        vm.guest_ok("cp /flash/pel.cramfs /flash/live.cramfs")
        update_and_restart(vm, image, "1")
        wait_for("the changed page on port 80", lambda: page_with(vm, "/contact.html", marker), 60)
        code, _ = vm.guest("test -e /flash/live.cramfs")
        expect(code != 0, "/flash/live.cramfs is still there")
        installed = vm.guest_ok("sha256sum /flash/pel.cramfs").split()[0]
        expect(installed == sha256_of(cramfs), "/flash/pel.cramfs is not the uploaded image")
        code, _ = vm.guest("test -e /tmp/tmp.cramfs")
        expect(code != 0, "the waiting image /tmp/tmp.cramfs was left behind")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
