import pytest

# Four taxa, leaf keys 1-4. T_AB_CD and T_AC_BD differ by one bipartition on each side.
T_AB_CD = "((1:1,2:2):5,(3:3,4:4):6);"
T_AC_BD = "((1:1,3:3):5,(2:2,4:4):6);"
TAXA = {"1": "A", "2": "B", "3": "C", "4": "D"}


@pytest.fixture
def pair():
    """names, iterator, maps, indices for two four-taxon trees that differ."""
    return ["t0", "t1"], iter([T_AB_CD, T_AC_BD]), [TAXA], [0, 0]
