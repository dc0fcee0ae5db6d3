"""The Spack recipe and the EasyBuild easyconfig of the release, written by
the build's packaging/render-recipes.cmake for the source archive made
here, and read as their own systems read them (neither can be installed
here): the Spack recipe as a package of a repository of package API v2.0
for the Spack versions it states, every directive, attribute and method a
name of that API; the easyconfig as EasyBuild's parser would take it,
every parameter and template one EasyBuild knows. The version and the
checksum are the archive's, and the download address ends in its name;
every CMake option they pass is one this build knows; the paths of the
easyconfig's sanity check are in a tree this build installs, and its
sanity command, run there with the launcher in place of EasyBuild's,
leaves nothing behind and fails when the job fails. A snapshot has no
recipes: rendering them is refused."""

import ast
import glob
import hashlib
import os
import re
import stat
import subprocess

import pytest

from installed import install_tree, packages_folder, run, setting, source_archive_in
from vellastron_testing import launcher_command, refuse_job_where_none_is_claimed

TOOLCHAIN = {"name": "gompi", "version": "2023b"}
SPACK_REPO = os.path.join("spack", "spack_repo", "vellastron")


def is_snapshot():
    return "~" in setting("VELLASTRON_VERSION")


def render(archive, folder):
    script = os.path.join(setting("VELLASTRON_BUILD_DIR"), "packaging", "render-recipes.cmake")
    return run([setting("VELLASTRON_CMAKE"), "-DVELLASTRON_SOURCE_ARCHIVE=%s" % archive,
                "-DVELLASTRON_RECIPES_DIR=%s" % folder, "-P", script], check=False)


@pytest.fixture(scope="module")
def recipes(tmp_path_factory):
    if is_snapshot():
        pytest.skip("a snapshot has no recipes (test_snapshot_has_no_recipes)")
    folder = packages_folder(tmp_path_factory, "recipes")
    archive = source_archive_in(tmp_path_factory.mktemp("archive"))
    rendered = render(archive, folder)
    assert rendered.returncode == 0, rendered.stdout + rendered.stderr
    with open(archive, "rb") as data:
        sha256 = hashlib.sha256(data.read()).hexdigest()
    version = setting("VELLASTRON_VERSION")
    return {"archive": archive, "sha256": sha256, "version": version,
            "spack_repo": folder / SPACK_REPO,
            "spack": folder / SPACK_REPO / "packages" / "vellastron" / "package.py",
            "easyconfig": folder / "easybuild" / (
                "Vellastron-%s-%s-%s.eb" % (version, TOOLCHAIN["name"], TOOLCHAIN["version"]))}


def test_snapshot_has_no_recipes(tmp_path):
    if not is_snapshot():
        pytest.skip("the build is a release's, not a snapshot's")
    archive = source_archive_in(tmp_path / "archive")
    refused = render(archive, tmp_path / "recipes")
    assert refused.returncode != 0
    assert "is a snapshot" in refused.stderr
    assert not (tmp_path / "recipes").exists()


def literal(node):
    return ast.literal_eval(node)


# --- Spack ----------------------------------------------------------------------
# The names of the Spack package API (spack.package, package API v2.0, Spack
# 1.0 to 1.2) and of its CMake build system that the recipe may use.
SPACK_DIRECTIVES = {"version", "variant", "depends_on", "conflicts", "requires", "provides",
                    "patch", "resource", "extends", "license", "maintainers", "redistribute",
                    "can_splice", "build_system"}
SPACK_CLASS_ATTRIBUTES = {"homepage", "url", "git", "list_url", "list_depth", "tags",
                          "executables"}
# Methods the CMake builder takes from the package, and its phases' hooks.
SPACK_CMAKE_METHODS = {"cmake_args", "check", "setup_build_environment",
                       "setup_run_environment", "flag_handler"}
SPACK_FUNCTIONS = {"which", "join_path", "working_dir", "filter_file", "Executable",
                   "run_after", "run_before", "mkdirp", "install", "install_tree"}
SPACK_PACKAGE_ATTRIBUTES = {"spec", "prefix", "version", "stage", "run_tests",
                            "build_directory", "define", "define_from_variant", "name"}
# What Spack's MPI providers set on their spec, and the Python package on its.
SPACK_SPEC_ATTRIBUTES = {"mpicc", "mpicxx", "prefix", "command", "version"}


def spack_tree(recipes):
    return ast.parse(recipes["spack"].read_text(), filename=str(recipes["spack"]))


def spack_class(recipes):
    tree = spack_tree(recipes)
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    # Spack finds the recipe of package vellastron as the class Vellastron.
    assert [(c.name, [b.id for b in c.bases]) for c in classes] == [
        ("Vellastron", ["CMakePackage"])]
    return classes[0]


def directive_calls(recipe_class, name=None):
    """The calls in the class body, of the directive name or of any: (name,
    arguments, keywords) with their literal values."""
    calls = []
    for statement in recipe_class.body:
        if (isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Call)
                and isinstance(statement.value.func, ast.Name)
                and statement.value.func.id in ({name} if name else {statement.value.func.id})):
            call = statement.value
            calls.append((call.func.id, [literal(a) for a in call.args],
                          {k.arg: literal(k.value) for k in call.keywords}))
    return calls


def test_spack_repository_is_one_of_package_api_v2(recipes):
    # The repository's folder is spack_repo/NAMESPACE, and its repo.yaml says
    # so and which package API it is written for.
    text = (recipes["spack_repo"] / "repo.yaml").read_text()
    assert re.fullmatch(r"repo:\n  namespace: vellastron\n  api: v2\.0\n", text), text
    tree = spack_tree(recipes)
    imports = [(node.module, [alias.name for alias in node.names]) for node in tree.body
               if isinstance(node, ast.ImportFrom)]
    assert imports == [("spack_repo.builtin.build_systems.cmake", ["CMakePackage"]),
                       ("spack.package", ["*"])]
    # The versions it is written for, stated at its top.
    assert re.search(r"^# Written for Spack 1\.0 to 1\.2, in a repository of package API v2\.0",
                     recipes["spack"].read_text(), re.MULTILINE)


def test_spack_recipe_names_only_spack_api_and_the_archive(recipes):
    recipe = spack_class(recipes)
    fields = {target.id: literal(statement.value) for statement in recipe.body
              if isinstance(statement, ast.Assign) for target in statement.targets}
    assert set(fields) <= SPACK_CLASS_ATTRIBUTES
    assert fields["homepage"].startswith("https://")
    assert fields["url"].startswith("https://")
    assert fields["url"].rsplit("/", 1)[1] == recipes["archive"].name
    assert ast.get_docstring(recipe)

    calls = directive_calls(recipe)
    assert {name for name, _args, _keywords in calls} <= SPACK_DIRECTIVES
    assert directive_calls(recipe, "license") == [("license", ["MIT"], {})]
    assert directive_calls(recipe, "version") == [
        ("version", [recipes["version"]], {"sha256": recipes["sha256"]})]
    depends = [(args, keywords) for _name, args, keywords in directive_calls(recipe, "depends_on")]
    assert (["mpi"], {}) in depends
    assert (["py-matplotlib"], {"type": "run", "when": "+plot"}) in depends
    # Python once, for running the report tool and for the build's tests.
    assert [keywords for args, keywords in depends if args[0].startswith("python")] == [
        {"type": ("run", "test")}]
    assert [args for _name, args, _keywords in directive_calls(recipe, "variant")] == [["plot"]]

    methods = {node.name: node for node in recipe.body if isinstance(node, ast.FunctionDef)}
    hooks = {name for name, node in methods.items()
             if any(isinstance(d, ast.Call) and getattr(d.func, "id", None) in SPACK_FUNCTIONS
                    for d in node.decorator_list)}
    stand_alone = {name for name in methods if name.startswith("test_")}
    assert set(methods) - hooks - stand_alone <= SPACK_CMAKE_METHODS
    # Build-time tests (spack install --test=root) and stand-alone tests
    # (spack test run), which Spack names by their docstrings.
    assert "check" in methods
    assert stand_alone and all(ast.get_docstring(methods[name]) for name in stand_alone)


def test_spack_recipe_takes_its_tools_from_its_dependencies(recipes):
    recipe = spack_class(recipes)
    nodes = list(ast.walk(recipe))
    # Every function called is Spack's, or a program the recipe found first.
    local = {target.id for node in nodes if isinstance(node, ast.Assign)
             for target in node.targets if isinstance(target, ast.Name)}
    called = {node.func.id for node in nodes
              if isinstance(node, ast.Call) and isinstance(node.func, ast.Name)}
    assert called - SPACK_DIRECTIVES - local <= SPACK_FUNCTIONS | {"len"}
    assert {node.attr for node in nodes if isinstance(node, ast.Attribute)
            and isinstance(node.value, ast.Name) and node.value.id == "self"} <= (
        SPACK_PACKAGE_ATTRIBUTES)
    # The MPI's wrappers and the Python's interpreter, from their specs.
    from_specs = {(literal(node.value.slice), node.attr) for node in nodes
                  if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Subscript)
                  and isinstance(node.value.value, ast.Attribute)
                  and node.value.value.attr == "spec"}
    assert {("mpi", "mpicc"), ("mpi", "mpicxx"), ("python", "command")} <= from_specs
    assert {attribute for _name, attribute in from_specs} <= SPACK_SPEC_ATTRIBUTES
    assert "environ" not in {node.attr for node in nodes if isinstance(node, ast.Attribute)}
    # A program looked up must be found.
    lookups = [node for node in nodes if isinstance(node, ast.Call)
               and isinstance(node.func, ast.Name) and node.func.id == "which"]
    assert lookups and all(
        any(k.arg == "required" and literal(k.value) is True for k in node.keywords)
        for node in lookups)
    # The tests are configured only when Spack runs them.
    cmake_args = next(node for node in recipe.body
                      if isinstance(node, ast.FunctionDef) and node.name == "cmake_args")
    defined = {literal(node.args[0]): node.args[1] for node in ast.walk(cmake_args)
               if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
               and node.func.attr == "define"}
    assert ast.dump(defined["VELLASTRON_BUILD_UNIT_TESTS"]) == ast.dump(
        ast.parse("self.run_tests", mode="eval").body)
    assert "VELLASTRON_BUILD_TESTS" not in defined


# --- EasyBuild --------------------------------------------------------------------------
# The easyconfig parameters of EasyBuild 4.9 and 5 (the generic ones, and
# those of the CMakeMake and ConfigureMake easyblocks) that an easyconfig of
# this kind may set; EasyBuild refuses a name it does not know.
EASYBUILD_PARAMETERS = {
    "easyblock", "name", "version", "versionsuffix", "versionprefix", "homepage",
    "description", "docurls", "software_license_urls", "toolchain", "toolchainopts",
    "source_urls", "sources", "checksums", "patches", "builddependencies", "dependencies",
    "osdependencies", "preconfigopts", "configopts", "prebuildopts", "buildopts",
    "pretestopts", "runtest", "testopts", "preinstallopts", "installopts", "postinstallcmds",
    "fix_bash_shebang_for", "fix_perl_shebang_for", "fix_python_shebang_for",
    "sanity_check_paths", "sanity_check_commands", "modextravars", "modextrapaths",
    "modloadmsg", "moduleclass", "maxparallel", "parallel", "start_dir", "skipsteps",
    "separate_build_dir", "build_type", "configure_cmd", "srcdir", "abs_path_compilers",
    "allow_system_boost", "generator", "build_shared_libs", "install_target_subdir"}
# The templates they may name, and what EasyBuild's constants stand for.
EASYBUILD_TEMPLATES = {"name", "namelower", "version", "installdir", "builddir",
                       "mpi_cmd_prefix", "toolchain_name", "toolchain_version"}
EASYBUILD_CONSTANTS = {"SOURCELOWER_TAR_GZ": "%(namelower)s-%(version)s.tar.gz"}


def easyconfig(recipes):
    text = recipes["easyconfig"].read_text()
    parameters = dict(EASYBUILD_CONSTANTS)
    exec(compile(text, str(recipes["easyconfig"]), "exec"), {}, parameters)
    return {name: value for name, value in parameters.items() if name not in EASYBUILD_CONSTANTS}


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for item in value.values():
            yield from strings_in(item)
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from strings_in(item)


def test_easyconfig_sets_only_parameters_easybuild_knows_and_the_archive(recipes):
    config = easyconfig(recipes)
    assert sorted(set(config) - EASYBUILD_PARAMETERS) == []
    templates = {name for text in strings_in(config)
                 for name in re.findall(r"%\((\w+)\)s", text)}
    assert sorted(templates - EASYBUILD_TEMPLATES) == []
    for required in ("easyblock", "name", "version", "homepage", "description", "toolchain",
                     "sources", "source_urls", "checksums", "sanity_check_paths",
                     "sanity_check_commands", "moduleclass"):
        assert config.get(required), required
    assert config["easyblock"] == "CMakeMake"
    assert config["toolchain"] == TOOLCHAIN
    assert config["moduleclass"] == "perf"
    # EasyBuild finds an easyconfig by its name: NAME-VERSION-TOOLCHAIN.eb.
    assert recipes["easyconfig"].name == "%s-%s-%s-%s.eb" % (
        config["name"], config["version"], TOOLCHAIN["name"], TOOLCHAIN["version"])
    assert config["version"] == recipes["version"]
    names = {"namelower": config["name"].lower(), "version": config["version"]}
    assert [source % names for source in config["sources"]] == [recipes["archive"].name]
    assert config["checksums"] == [recipes["sha256"]]
    assert all(url.startswith("https://") for url in config["source_urls"])
    # The tests are configured in the test step alone, and run there.
    assert "VELLASTRON_BUILD_UNIT_TESTS" not in config["configopts"]
    assert "-DVELLASTRON_BUILD_UNIT_TESTS=ON" in config["pretestopts"]
    assert config["runtest"]


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    prefix = tmp_path_factory.mktemp("easybuild") / "prefix"
    install_tree(prefix)
    return prefix


def test_easyconfig_paths_and_shebangs_are_the_installed_trees(recipes, installed):
    config = easyconfig(recipes)
    paths = config["sanity_check_paths"]
    assert paths["files"] and paths["dirs"]
    assert [path for path in paths["files"] if not (installed / path).is_file()] == []
    assert [path for path in paths["dirs"] if not (installed / path).is_dir()] == []
    # fix_python_shebang_for names every Python program the tree installs.
    pythons = {os.path.relpath(path, installed)
               for path in glob.glob(str(installed / "**" / "*"), recursive=True)
               if os.path.isfile(path) and os.access(path, os.X_OK) and python_program(path)}
    assert pythons and set(config["fix_python_shebang_for"]) == pythons


def python_program(path):
    with open(path, "rb") as program:
        first = program.readline()
    return first.startswith(b"#!") and b"python" in first


def sanity_command(recipes, mpi_cmd_prefix):
    """The easyconfig's sanity command that runs the benchmark, with
    EasyBuild's template filled in."""
    (command,) = [command for command in easyconfig(recipes)["sanity_check_commands"]
                  if "vellastron-memory" in command]
    return command % {"mpi_cmd_prefix": mpi_cmd_prefix}


def test_easyconfig_sanity_command_cleans_up_and_its_job_status_counts(recipes, installed,
                                                                       tmp_path):
    # EasyBuild's mpi_cmd_prefix of gompi is Open MPI's mpirun of one
    # process, the launcher of the Open MPI build that runs these tests.
    launcher = " ".join(launcher_command(setting("VELLASTRON_MPIEXEC"), "openmpi", 1, {}, []))
    failing = tmp_path / "failing"
    failing.mkdir()
    (failing / "vellastron-memory").write_text("#!/bin/sh\necho 'Thread(s): 1'\nexit 3\n")
    (failing / "vellastron-memory").chmod(stat.S_IRWXU)
    cases = [("passes", str(installed / "bin"), 0), ("its job fails", str(failing), None)]
    for case, folder, status in cases:
        temporary = tmp_path / ("tmp-" + case.replace(" ", "-"))
        temporary.mkdir()
        env = dict(os.environ, TMPDIR=str(temporary),
                   PATH=folder + os.pathsep + os.environ["PATH"])
        refuse_job_where_none_is_claimed()
        finished = subprocess.run(["sh", "-c", sanity_command(recipes, launcher)], env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=600)
        if status is None:
            assert finished.returncode != 0, case
        else:
            assert finished.returncode == status, (case, finished.stdout, finished.stderr)
        assert os.listdir(temporary) == [], case


def test_cmake_options_the_recipes_pass_are_the_builds_own(recipes):
    with open(os.path.join(setting("VELLASTRON_BUILD_DIR"), "CMakeCache.txt")) as cache:
        known = {line.split(":", 1)[0] for line in cache if re.match(r"[A-Za-z_]\w*:", line)}
    config = easyconfig(recipes)
    passed = set(re.findall(r"-D([A-Za-z_]\w*)=",
                            config["configopts"] + " " + config["pretestopts"]))
    recipe = spack_class(recipes)
    passed |= {literal(node.args[0]) for node in ast.walk(recipe)
               if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
               and node.func.attr == "define"}
    assert "VELLASTRON_BUILD_UNIT_TESTS" in passed
    assert sorted(passed - known) == []
