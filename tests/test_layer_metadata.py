"""Every function object of every module against the module's stub: names,
parameters and defaults as inspect.signature reports them, qualified names
derived from the class, and the same public names in stub and module, listed
in the module's order."""

import ast
import inspect
import json
import types

import pytest

from support import MODULES, is_layer_function, run_python

DECORATORS_SKIPPED = {"property", "overload"}


def stub_tree(module):
    return ast.parse(module.stub.read_text())


def stub_public_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # `import x as x` / `from m import x as x` re-export x.
            names.update(alias.asname for alias in node.names if alias.asname == alias.name.rsplit(".", 1)[-1])
    return {name for name in names if not name.startswith("_") or name == "__build_token__"}


def stub_parameters(node):
    """[(name, default or inspect.Parameter.empty)] of a stubbed function."""
    args = node.args.posonlyargs + node.args.args
    defaults = [ast.literal_eval(value) for value in node.args.defaults]
    padded = [inspect.Parameter.empty] * (len(args) - len(defaults)) + defaults
    params = [(arg.arg, default) for arg, default in zip(args, padded)]
    if node.args.vararg:
        params.append(("*" + node.args.vararg.arg, inspect.Parameter.empty))
    if node.args.kwarg:
        params.append(("**" + node.args.kwarg.arg, inspect.Parameter.empty))
    return params


def runtime_parameters(signature):
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [(prefix.get(p.kind, "") + p.name, p.default) for p in signature.parameters.values()]


def decorators(node):
    return {d.id if isinstance(d, ast.Name) else getattr(d, "attr", None) for d in node.decorator_list}


def stubbed_functions():
    """The stubbed functions, methods and constructors that the module makes
    from declarations (slots such as __len__ are not function objects)."""
    for module in MODULES:
        runtime = module.load()
        for node in stub_tree(module).body:
            if isinstance(node, ast.FunctionDef):
                yield pytest.param(module, None, node, id=f"{module}.{node.name}")
            elif isinstance(node, ast.ClassDef):
                members = vars(getattr(runtime, node.name))
                for item in node.body:
                    if not isinstance(item, ast.FunctionDef) or decorators(item) & DECORATORS_SKIPPED:
                        continue
                    if item.name in ("__init__", "__new__") or is_layer_function(members.get(item.name)):
                        yield pytest.param(module, node.name, item, id=f"{module}.{node.name}.{item.name}")


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_stub_and_module_have_the_same_public_names(module):
    runtime = module.load()
    public = {name for name in vars(runtime) if not name.startswith("_") or name == "__build_token__"}
    tree = stub_tree(module)
    assert stub_public_names(tree) == public
    # Constants are declared with their type; the modules the module imports
    # are re-exported as `import m as m`, sorted.
    assigned = {target.id for node in tree.body if isinstance(node, ast.Assign) for target in node.targets}
    assert assigned & public == set()
    reexported = [alias.asname for node in tree.body if isinstance(node, ast.Import) for alias in node.names]
    assert reexported == sorted(name for name in public if isinstance(getattr(runtime, name), types.ModuleType))


@pytest.fixture(scope="module")
def function_order():
    """{module: names of its module-level function objects in namespace
    order}, read in a fresh interpreter: tests that replace an attribute and
    put it back move it within this process's namespace."""
    done = run_python(f"""
        import importlib, json
        names = {[module.name for module in MODULES]!r}
        def is_layer_function(value):  # itself, or the plain function fronting it
            return "native_function" in (type(value).__name__, type(getattr(value, "__wrapped__", None)).__name__)
        print(json.dumps({{name: [key for key, value in vars(importlib.import_module(name)).items()
                                  if is_layer_function(value)] for name in names}}))
        """)
    return json.loads(done.stdout)


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_stub_lists_the_functions_in_module_order(module, function_order):
    stubbed = [node.name for node in stub_tree(module).body if isinstance(node, ast.FunctionDef)]
    assert stubbed == function_order[module.name]


@pytest.mark.parametrize("module, class_name, node", list(stubbed_functions()))
def test_function_objects_match_the_stub(module, class_name, node):
    runtime = module.load()
    if class_name is None:
        function, qualname = getattr(runtime, node.name), node.name
    else:
        cls = getattr(runtime, class_name)
        function, qualname = cls.__dict__.get(node.name), f"{class_name}.{node.name}"
    if node.name in ("__init__", "__new__") and not is_layer_function(function):
        # A native class's constructor: its signature is the class's.
        params = stub_parameters(node)[1:]
        try:
            signature = inspect.signature(cls)
        except ValueError:  # no text signature: the constructor takes anything
            assert params == [("*args", inspect.Parameter.empty), ("**kwargs", inspect.Parameter.empty)]
        else:
            assert runtime_parameters(signature) == params
        return
    assert function.__name__ == node.name
    assert function.__qualname__ == qualname
    assert function.__module__ == module.name
    if class_name is None:  # a module function documents itself
        assert isinstance(function.__doc__, str) and function.__doc__.strip()
    else:
        assert function.__doc__ is None or function.__doc__.strip()
    signature = inspect.signature(function)
    assert runtime_parameters(signature) == stub_parameters(node)
    defaults = tuple(default for _, default in runtime_parameters(signature)
                     if default is not inspect.Parameter.empty)
    assert function.__defaults__ == (defaults or None)
    annotated = {p.name for p in signature.parameters.values() if p.annotation is not inspect.Parameter.empty}
    assert set(function.__annotations__) - {"return"} == annotated
    assert all(isinstance(text, str) for text in function.__annotations__.values())
    first = next(iter(signature.parameters.values()), None)
    native_method = first is not None and first.kind is inspect.Parameter.POSITIONAL_ONLY
    assert function.__text_signature__.startswith("($self, /" if native_method else "(")


@pytest.mark.parametrize("module", MODULES, ids=str)
def test_every_function_object_is_stubbed(module):
    runtime = module.load()
    tree = stub_tree(module)
    stubbed = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for name, value in vars(runtime).items():
        if is_layer_function(value):
            assert name in stubbed, name
        elif isinstance(value, type) and value.__module__ == module.name:
            members = {item.name for item in classes[name].body if isinstance(item, ast.FunctionDef)} | {
                target.id for item in classes[name].body if isinstance(item, ast.Assign) for target in item.targets}
            for member, function in vars(value).items():
                if is_layer_function(function) and member not in ("__reduce__", "__setstate__"):
                    assert member in members, f"{name}.{member}"
